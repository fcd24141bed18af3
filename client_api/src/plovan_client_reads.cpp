// PlovanClientImpl: checking, preparing and passing reads, and collecting
// the finished ones.

#include "client_api/src/plovan_client_impl.h"

#include "basecall_client/metadata_keys.h"
#include "basecall_client/read_messages.h"
#include "client_api/src/completed_read_groups.h"
#include "client_api/src/status_conversion.h"
#include "common/logger/logging.h"

#include <algorithm>
#include <list>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace plovan {

namespace {

namespace keys = basecall_service::metadata_keys;
using ReadList = std::list<std::unique_ptr<interfaces::ReadHolder>>;
using quarn::data_wrappers::DataType;
using quarn::data_wrappers::DataView;

// Moves every holder back into a new Read at the end of `reads`, in order.
void hand_back(ReadList& holders, std::vector<Read>& reads) {
    for (auto& holder : holders) {
        Read read;
        read.set_readholder(*holder);
        reads.push_back(std::move(read));
    }
    holders.clear();
}

// How a key's stored type is named in a refusal.
std::string stored_type_text(const std::type_info& type) {
    if (type == typeid(void)) {
        return "no value";  // an empty value stored under the key
    }
    const char* name = keys::value_type_name(type);
    return name != nullptr ? std::string("type ") + name : std::string("an unsupported type");
}

// The name of a numeric element type, as value_type_name names the same
// type; null for the codes that are not numbers.
const char* element_type_name(DataType type) {
    switch (type) {
        case quarn::data_wrappers::dt_int8: return "int8";
        case quarn::data_wrappers::dt_int16: return "int16";
        case quarn::data_wrappers::dt_int32: return "int32";
        case quarn::data_wrappers::dt_int64: return "int64";
        case quarn::data_wrappers::dt_uint8: return "uint8";
        case quarn::data_wrappers::dt_uint16: return "uint16";
        case quarn::data_wrappers::dt_uint32: return "uint32";
        case quarn::data_wrappers::dt_uint64: return "uint64";
        case quarn::data_wrappers::dt_float: return "float";
        case quarn::data_wrappers::dt_double: return "double";
        default: return nullptr;
    }
}

// How a dataset the messages cannot read is named in a refusal, with what
// they need: the element type, and the shape when the dataset has another
// (only numeric arrays have two dimensions).
std::string mistyped_dataset_text(const basecall_service::MistypedDataset& entry) {
    const DataView& view = *entry.stored;
    std::string held;
    switch (view.type()) {
        case quarn::data_wrappers::dt_none: held = "no data"; break;
        case quarn::data_wrappers::dt_string: held = "a string"; break;
        case quarn::data_wrappers::dt_data_table: held = "a table"; break;
        default: {
            const char* name = element_type_name(view.type());
            held = name != nullptr ? std::string("type ") + name : "an unsupported type";
        }
    }
    std::string expected = element_type_name(entry.expected);
    if (view.rows() != 0 || view.columns() != 0) {
        held += " in two dimensions";
        expected += " in one dimension";
    }
    return std::string(entry.name) + " dataset has " + held + ", expected " + expected + ".";
}

// Why a read cannot be passed: what it lacks, then each value its messages
// would read with another type; "" when it can be passed.
std::string fault_text(const std::string& missing,
                       const basecall_service::MistypedValues& mistyped) {
    std::string text;
    if (!missing.empty()) {
        text = "Missing data in ReadHolder object:" + missing;
    }
    if (!mistyped.empty()) {
        text += text.empty() ? "" : " ";
        text += "Wrong value types in ReadHolder object:";
        for (const auto& entry : mistyped.datasets) {
            text += " " + mistyped_dataset_text(entry);
        }
        for (const auto& entry : mistyped.keys) {
            text += " " + *entry.key + " metadata field has " + stored_type_text(*entry.stored) +
                    ", expected " + keys::value_type_name(*entry.expected) + ".";
        }
    }
    return text;
}

}  // namespace

std::string PlovanClientImpl::missing_items(const interfaces::ReadHolder& read) const {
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
    return missing;
}

basecall_service::MistypedValues PlovanClientImpl::mistyped_values(
        const interfaces::ReadHolder& read) const {
    return basecall_service::mistyped_values(read, m_duplex.load());
}

bool PlovanClientImpl::validate_read(const Read& read, std::string& error_text) const {
    const auto& holder = read.get_readholder();
    std::string text = fault_text(missing_items(holder), mistyped_values(holder));
    if (text.empty()) {
        return true;
    }
    error_text = std::move(text);
    return false;
}

bool PlovanClientImpl::check_and_prepare(interfaces::ReadHolder& read, Engine& engine) {
    const std::string missing = missing_items(read);
    const auto mistyped = mistyped_values(read);
    // A complete read whose read_id is not a string has always left pass_read
    // and pass_reads with this exception, and callers may rely on it.
    if (missing.empty() &&
        std::any_of(mistyped.keys.begin(), mistyped.keys.end(),
                    [](const auto& entry) { return *entry.key == keys::read_id(); })) {
        throw std::out_of_range(keys::key_not_found_text(keys::read_id()));
    }
    const std::string error_text = fault_text(missing, mistyped);
    if (!error_text.empty()) {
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
