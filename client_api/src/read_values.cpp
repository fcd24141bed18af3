/*
 * These are the read lookups the SAM builders share: one error text for a missing sequence, and
 * one empty fallback for metadata strings.
 */
#include "client_api/src/read_values.h"

#include "basecall_client/metadata_keys.h"
#include "data_model/read_holder.h"

#include <stdexcept>

namespace plovan {

namespace keys = basecall_service::metadata_keys;

const std::string& get_read_sequence(const interfaces::ReadHolder& read) {
    const auto& datasets = read.get_datasets();
    const auto found = datasets.find(dataset::sequence);
    if (found == datasets.end()) {
        // The read id is looked up only for the message; when it is missing, get_required throws
        // its own error instead.
        const auto& read_id = keys::get_required<std::string>(read.get_metadata(), keys::read_id());
        throw std::runtime_error("Read " + read_id +
                                 " does not contain a sequence! Cannot generate SAM line.");
    }
    return found->second.get_string();
}

const std::string& string_or_empty(const quarn::data_wrappers::Metadata& metadata,
                                   const std::string& key) {
    // This string is never freed, so the returned reference stays valid for the whole process,
    // even after static destructors run.
    static const std::string& empty = *new std::string;
    const std::string* value = nullptr;
    return metadata.get(key, value) ? *value : empty;
}

}  // namespace plovan
