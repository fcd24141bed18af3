/*
 * Writes staged values into a read's metadata in staging order, then empties the staging for
 * reuse.
 */
#include "basecall_client/staged_metadata.h"

namespace basecall_service {

void StagedMetadata::apply_to(quarn::data_wrappers::Metadata& metadata) {
    for (Entry& entry : m_entries) {
        std::visit([&metadata, &entry](auto& value) { metadata.set(*entry.key, std::move(value)); },
                   entry.value);
    }
    m_entries.clear();
}

}  // namespace basecall_service
