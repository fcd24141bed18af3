#include "python_module/plovan_client_py.h"

#include "python_module/completed_reads.h"
#include "python_module/parameter_tables.h"
#include "python_module/read_conversions.h"

#include "plovan/server_query.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace pybasecall {

namespace {

using plovan::PassReadResult;
using plovan::Result;

void check_wait(int wait_duration_ms) {
    if (wait_duration_ms < 0) {
        throw std::invalid_argument("wait_duration_ms. Must be greater than or equal to zero.");
    }
}

py::tuple version_tuple(const plovan::VersionTag& version) {
    return py::make_tuple(version.major, version.minor, version.patch);
}

// Gives up the interpreter lock around library calls that may block; no
// Python object may be touched, created or released until it is taken back.
//
// Once the interpreter is finalizing, a thread other than the finalizing one
// (a daemon thread) that takes the lock back is ended by pthread_exit inside
// PyEval_RestoreThread. Its forced unwinding must not start in a destructor
// that may not throw (the process would terminate), and it must not run on
// either: the frames above, pybind11's among them, would release the
// call's Python arguments without the lock while the finalizing thread
// frees objects. So the thread is parked here for good instead, holding no
// lock and with the library call complete: the process is ending, and it
// ends such threads with itself. Any other unwinding passes through.
class LockReleased {
public:
    LockReleased() : m_state(PyEval_SaveThread()) {}
    ~LockReleased() noexcept(false) {
        try {
            PyEval_RestoreThread(m_state);
        } catch (...) {
            if (_Py_IsFinalizing() == 0) {
                throw;
            }
            park_for_good();
        }
    }

    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    [[noreturn]] static void park_for_good() {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }

    PyThreadState* m_state;
};

// Runs a library call that may block without the interpreter lock.
template <typename Call>
Result without_lock(Call&& call) {
    LockReleased released;
    return call();
}

// The reads of a pass_reads list, in order; nothing when one does not
// convert. The list is read from a snapshot, since a mapping's keys() or
// __getitem__ may change it; the snapshot is gone before the lock is given up.
std::optional<std::vector<plovan::Read>> reads_from_list(const py::list& read_dicts) {
    const std::vector<py::object> items = list_snapshot(read_dicts);
    std::vector<plovan::Read> reads;
    reads.reserve(items.size());
    for (const py::object& item : items) {
        const py::dict read_dict = py::isinstance<py::dict>(item)
                ? py::reinterpret_borrow<py::dict>(item)
                : py::dict(item);
        if (!dict_to_readholder(read_dict, reads.emplace_back())) {
            return std::nullopt;
        }
    }
    return reads;
}

// (list of one dict per kit, result) of a kit query, or (None, result) when
// it failed. Every dict starts with the kit's name and index range; add_rest
// puts in what the kind of kit adds.
template <typename Kit, typename AddRest>
py::tuple kit_query(Result (*query)(std::vector<Kit>&, std::string, unsigned),
                    const std::string& address,
                    unsigned timeout,
                    AddRest&& add_rest) {
    std::vector<Kit> kits;
    const Result result = without_lock([&] { return query(kits, address, timeout); });
    if (result != Result::success) {
        return py::make_tuple(py::none(), result);
    }
    py::list list;
    for (const Kit& kit : kits) {
        py::dict entry;
        entry["kit_name"] = library_text(kit.kit_name());
        entry["first_index"] = kit.first_index();
        entry["last_index"] = kit.last_index();
        add_rest(kit, entry);
        list.append(std::move(entry));
    }
    return py::make_tuple(list, result);
}

// The first result that is not success, keeping the first client's result
// when all later ones succeed.
Result combine_last_failure(Result combined, Result next) {
    return next == Result::success ? combined : next;
}

}  // namespace

PlovanClientPy::PlovanClientPy(const std::string& address,
                               const std::string& config,
                               int num_threads) {
    if (num_threads < 1 || num_threads > k_max_clients) {
        throw std::runtime_error("Invalid number of worker threads specified.");
    }
    m_clients.reserve(static_cast<std::size_t>(num_threads));
    for (int i = 0; i < num_threads; ++i) {
        m_clients.push_back(std::make_unique<plovan::PlovanClient>(address, config, "", true));
    }
}

PlovanClientPy::~PlovanClientPy() {
    // Once the interpreter is finalizing, other threads can no longer run
    // Python code, and giving up the lock could leave this thread unable to
    // take it back. Should finalizing begin while the lock is given up, this
    // thread is parked when it takes it back, never unwound out of here.
    if (_Py_IsFinalizing() || PyGILState_Check() == 0) {
        m_clients.clear();
        return;
    }
    LockReleased released;
    m_clients.clear();
}

Result PlovanClientPy::set_params(const py::dict& params) {
    if (m_clients.front()->get_status() != plovan::ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    try {
        const std::optional<ClientParams> converted = params_from_dict(params);
        if (!converted) {
            return Result::failed;
        }
        const bool has_metadata = !converted->metadata.keys_and_types().empty();
        for (const auto& client : m_clients) {
            // The parameters first: every client gets the same, so a library
            // client that refuses them (a max_message_size of 0) is the
            // first, before anything of the call is stored anywhere.
            if (has_metadata) {
                const Result result = client->set_params(converted->metadata);
                if (result != Result::success) {
                    return result;
                }
            }
            if (converted->priority) {
                const Result result = client->set_priority(*converted->priority);
                if (result != Result::success) {
                    return result;
                }
            }
        }
    } catch (...) {
        // A value that does not convert and an exception of a library client
        // alike mean the dict was not accepted as a whole.
        return Result::failed;
    }
    return Result::success;
}

plovan::ConnectionStatus PlovanClientPy::get_status() const {
    return m_clients.front()->get_status();
}

py::str PlovanClientPy::get_error_message() const {
    std::string joined;
    for (const auto& client : m_clients) {
        const std::string message = client->get_error_message();
        if (message.empty()) {
            continue;
        }
        if (!joined.empty()) {
            joined += '\n';
        }
        joined += message;
    }
    return library_text(joined);
}

py::str PlovanClientPy::get_internal_state() const {
    std::string joined;
    for (const auto& client : m_clients) {
        if (!joined.empty()) {
            joined += '\n';
        }
        joined += client->get_internal_state();
    }
    return library_text(joined);
}

Result PlovanClientPy::connect() {
    LockReleased released;
    for (std::size_t i = 0; i < m_clients.size(); ++i) {
        // Once the interpreter is finalizing, the process is about to run its
        // exit handlers and destroy its statics, and a daemon thread here is
        // parked when it takes the lock back: no further engine is started.
        if (_Py_IsFinalizing() != 0) {
            roll_back_connect(i);
            return Result::failed;
        }
        Result result = Result::failed;
        try {
            result = m_clients[i]->connect();
        } catch (...) {
            roll_back_connect(i);
            throw;
        }
        if (result != Result::success) {
            roll_back_connect(i);
            return result;
        }
    }
    return Result::success;
}

void PlovanClientPy::roll_back_connect(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        m_clients[i]->disconnect();
    }
}

Result PlovanClientPy::finish(int timeout) {
    if (timeout < 0) {
        throw std::runtime_error("Negative timeout specified for finish() method.");
    }
    LockReleased released;
    Result combined = m_clients.front()->finish(static_cast<std::uint64_t>(timeout));
    for (std::size_t i = 1; i < m_clients.size(); ++i) {
        combined = combine_last_failure(combined,
                                        m_clients[i]->finish(static_cast<std::uint64_t>(timeout)));
    }
    return combined;
}

Result PlovanClientPy::disconnect() {
    LockReleased released;
    Result combined = m_clients.front()->disconnect();
    for (std::size_t i = 1; i < m_clients.size(); ++i) {
        combined = combine_last_failure(combined, m_clients[i]->disconnect());
    }
    return combined;
}

plovan::PlovanClient& PlovanClientPy::next_client() {
    plovan::PlovanClient& client = *m_clients[m_next_client];
    m_next_client = (m_next_client + 1) % m_clients.size();
    return client;
}

PassReadResult PlovanClientPy::pass_read(const py::dict& read_dict, int wait_duration_ms) {
    plovan::Read read;
    if (!dict_to_readholder(read_dict, read)) {
        return PassReadResult::bad_read;
    }
    check_wait(wait_duration_ms);
    plovan::PlovanClient& client = next_client();
    LockReleased released;
    return client.pass_read(read, static_cast<unsigned>(wait_duration_ms));
}

PassReadResult PlovanClientPy::pass_reads(const py::list& read_dicts, int wait_duration_ms) {
    std::optional<std::vector<plovan::Read>> reads = reads_from_list(read_dicts);
    if (!reads) {
        return PassReadResult::bad_read;
    }
    check_wait(wait_duration_ms);
    plovan::PlovanClient& client = next_client();
    LockReleased released;
    return client.pass_reads(*reads, static_cast<unsigned>(wait_duration_ms));
}

py::list PlovanClientPy::get_completed_reads() {
    CompletedGroups groups;
    {
        LockReleased released;
        std::vector<std::vector<plovan::Read>> taken;
        for (const auto& client : m_clients) {
            client->get_completed_reads(taken);
        }
        groups = take_completed(taken);
        for (auto& group : groups) {
            for (auto& completed : group) {
                prepare_sam_record(completed);
            }
        }
    }
    py::list result;
    for (const auto& group : groups) {
        py::list reads;
        for (const auto& completed : group) {
            reads.append(completed_read_to_dict(completed));
        }
        result.append(std::move(reads));
    }
    return result;
}

py::tuple PlovanClientPy::get_basecalling_config() const {
    quarn::data_wrappers::Metadata config;
    const Result result =
            without_lock([&] { return m_clients.front()->get_basecalling_config(config); });
    const py::dict details =
            result == Result::success ? config_details_to_dict(config) : py::dict();
    return py::make_tuple(details, result);
}

py::tuple PlovanClientPy::get_alignment_sam_header() const {
    std::string header;
    const Result result =
            without_lock([&] { return m_clients.front()->get_alignment_sam_header(header); });
    return py::make_tuple(library_text(header), result);
}

py::str PlovanClientPy::repr() const {
    std::string text;
    for (const auto& client : m_clients) {
        if (!text.empty()) {
            text += '\n';
        }
        const plovan::ConnectionStatus status = client->get_status();
        text += "PlovanClient(status=" + plovan::to_string(status);
        if (status == plovan::ConnectionStatus::error) {
            text += ", " + client->get_error_message();
        }
        text += ")";
    }
    return library_text(text);
}

py::tuple PlovanClientPy::get_barcode_kits(const std::string& address, unsigned int timeout) {
    return kit_query(plovan::server_query::get_barcode_kits, address, timeout,
                     [](const plovan::server_query::BarcodeKitDefinition& kit, py::dict& entry) {
                         entry["first_inner_index"] = kit.first_inner_index();
                         entry["last_inner_index"] = kit.last_inner_index();
                         entry["is_both_ends"] = kit.is_both_ends();
                         entry["is_dual"] = kit.is_dual();
                     });
}

py::tuple PlovanClientPy::get_lamp_kits(const std::string& address, unsigned int timeout) {
    return kit_query(plovan::server_query::get_lamp_kits, address, timeout,
                     [](const plovan::server_query::LampKitDefinition& kit, py::dict& entry) {
                         py::list targets;
                         for (const auto& target : kit.targets()) {
                             targets.append(library_text(target));
                         }
                         entry["targets"] = std::move(targets);
                     });
}

py::tuple PlovanClientPy::get_server_stats(const std::string& address, unsigned int timeout) {
    plovan::server_query::ServerStatistics statistics;
    const Result result = without_lock([&] {
        return plovan::server_query::get_server_statistics(statistics, address, timeout);
    });
    if (result != Result::success) {
        return py::make_tuple(py::none(), result);
    }
    py::dict stats;
    stats["lifetime_reads_in"] = statistics.lifetime_reads_in;
    stats["lifetime_reads_out"] = statistics.lifetime_reads_out;
    stats["period_reads_in"] = statistics.period_reads_in;
    stats["period_reads_out"] = statistics.period_reads_out;
    py::list clients;
    for (const auto& client : statistics.client_statistics) {
        py::dict entry;
        entry["input_read_count"] = client.input_read_count;
        entry["output_read_count"] = client.output_read_count;
        clients.append(std::move(entry));
    }
    stats["client_statistics"] = std::move(clients);
    return py::make_tuple(stats, result);
}

py::tuple PlovanClientPy::get_server_information(const std::string& address, unsigned int timeout) {
    // The library leaves this text as it is when the query fails.
    std::string information = "No information available";
    const Result result = without_lock([&] {
        return plovan::server_query::get_server_information(information, address, timeout);
    });
    return py::make_tuple(library_text(information), result);
}

py::tuple PlovanClientPy::get_server_internal_state(const std::string& address,
                                                    unsigned int timeout) {
    std::string state;
    const Result result = without_lock([&] {
        return plovan::server_query::get_server_internal_state(state, address, timeout);
    });
    if (result != Result::success) {
        return py::make_tuple(py::none(), result);
    }
    return py::make_tuple(library_text(state), result);
}

py::tuple PlovanClientPy::get_software_version() {
    return version_tuple(plovan::PlovanClient::get_software_version());
}

py::tuple PlovanClientPy::get_protocol_version() {
    return version_tuple(plovan::PlovanClient::get_protocol_version());
}

}  // namespace pybasecall
