// PlovanClientImpl: checking, preparing and passing reads, and collecting
// the finished ones.

#include "client_api/src/plovan_client_impl.h"

#include "basecall_client/metadata_keys.h"
#include "client_api/src/completed_read_groups.h"
#include "client_api/src/status_conversion.h"
#include "common/logger/logging.h"

#include <list>
#include <utility>

namespace plovan {

namespace {

namespace keys = basecall_service::metadata_keys;
using ReadList = std::list<std::unique_ptr<interfaces::ReadHolder>>;

// Moves every holder back into a new Read at the end of `reads`, in order.
void hand_back(ReadList& holders, std::vector<Read>& reads) {
    for (auto& holder : holders) {
        Read read;
        read.set_readholder(*holder);
        reads.push_back(std::move(read));
    }
    holders.clear();
}

}  // namespace

bool PlovanClientImpl::is_complete(const interfaces::ReadHolder& read,
                                   std::string& error_text) const {
    std::string missing;
    if (read.get_datasets().count(dataset::raw_data) == 0) {
        missing += " raw_data dataset not found.";
    }
    const auto& metadata = read.get_metadata();
    if (!metadata.has(keys::read_id())) {
        missing += " read_id metadata field not found.";
    }
    if (!metadata.has(keys::daq_offset())) {
        missing += " daq_offset field not found.";
    }
    if (!metadata.has(keys::daq_scaling())) {
        missing += " daq_scaling metadata field not found.";
    }
    if (m_duplex.load()) {
        for (const std::string* key : {&keys::channel(), &keys::mux(), &keys::run_id(),
                                       &keys::sampling_rate(), &keys::start_time()}) {
            if (!metadata.has(*key)) {
                missing += " " + *key + " metadata field not found.";
            }
        }
    }
    if (missing.empty()) {
        return true;
    }
    error_text = "Missing data in ReadHolder object:" + missing;
    return false;
}

bool PlovanClientImpl::validate_read(const Read& read, std::string& error_text) const {
    return is_complete(read.get_readholder(), error_text);
}

bool PlovanClientImpl::check_and_prepare(interfaces::ReadHolder& read, Engine& engine) {
    std::string error_text;
    if (!is_complete(read, error_text)) {
        if (m_log_bad_reads) {
            PLOVAN_LOG_WARNING << error_text;
        }
        return false;
    }
    auto& metadata = read.get_metadata();
    keys::set_strand_id(metadata, keys::get_required<std::string>(metadata, keys::read_id()));
    keys::set_duration(
            metadata,
            static_cast<std::uint64_t>(read.get_datasets().at(dataset::raw_data).count()));
    read.set_priority(m_priority.load());
    keys::set_model_stride(metadata, engine.get_config_details().model_stride);
    return true;
}

unsigned PlovanClientImpl::effective_timeout(unsigned timeout_ms) const {
    return timeout_ms != 0 ? timeout_ms : m_pass_read_timeout.load();
}

PassReadResult PlovanClientImpl::pass_read(Read& read, unsigned timeout_ms) {
    auto scope = prefixed_trace_scope("pass_read");
    const PassReadResult result = [&] {
        const std::shared_ptr<Engine> engine = current_engine();
        if (!engine) {
            return PassReadResult::not_accepting_reads;
        }
        if (!check_and_prepare(read.get_readholder(), *engine)) {
            return PassReadResult::bad_read;
        }
        return to_pass_read_result(
                engine->pass_read(read.get_readholder(), effective_timeout(timeout_ms)));
    }();
    scope.trace_lazy([result] { return to_string(result); });
    return result;
}

PassReadResult PlovanClientImpl::pass_reads(std::vector<Read>& reads, unsigned timeout_ms) {
    auto scope = prefixed_trace_scope("pass_reads");
    // Every holder is allocated before any read is emptied, so that nothing
    // can fail halfway through the move.
    ReadList holders;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        holders.push_back(std::make_unique<interfaces::ReadHolder>());
    }
    auto holder = holders.begin();
    for (auto& read : reads) {
        **holder++ = std::move(read.get_readholder());
    }
    reads.clear();

    // However this ends, an exception included, the reads the engine did not
    // take go back to the caller in their order.
    PassReadResult result = PassReadResult::not_accepting_reads;
    try {
        const std::shared_ptr<Engine> engine = current_engine();
        if (engine) {
            result = PassReadResult::success;
            for (auto& read : holders) {
                if (!check_and_prepare(*read, *engine)) {
                    result = PassReadResult::bad_read;
                    break;
                }
            }
            if (result == PassReadResult::success) {
                result = to_pass_read_result(
                        engine->pass_reads(holders, effective_timeout(timeout_ms)));
            }
        }
    } catch (...) {
        hand_back(holders, reads);
        throw;
    }
    scope.trace_lazy([result] { return to_string(result); });
    hand_back(holders, reads);
    return result;
}

void PlovanClientImpl::no_more_data() {
    if (const std::shared_ptr<Engine> engine = current_engine()) {
        engine->no_more_data();
    }
}

std::uint64_t PlovanClientImpl::num_completed_reads() const {
    const std::shared_ptr<Engine> engine = current_engine();
    return engine ? engine->num_completed_reads() : 0;
}

void PlovanClientImpl::get_completed_reads(std::vector<std::vector<Read>>& reads) {
    const std::shared_ptr<Engine> engine = current_engine();
    if (!engine) {
        return;
    }
    ReadList finished;
    engine->get_completed_reads(finished);
    append_grouped_by_tag(finished, reads);
}

}  // namespace plovan
