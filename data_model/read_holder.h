#pragma once

// One read as it travels through the system: from the caller into the
// client, through the engine's queues, and back out called. A holder has one
// owner at a time and is moved, never copied, between owners.

#include "data_model/data_view.h"
#include "data_model/metadata.h"
#include "plovan/export.h"

#include <cstdint>
#include <map>
#include <memory>

/// The arrays a read can carry; ids 1 and 2 name no dataset.
enum class dataset : int {
    raw_data = 0,
    sequence = 3,
    qstring = 4,
    movement = 5,
    flipflop_trace = 6,
    state_data = 7,
    rle_base = 8,
    rle_shape = 9,
    rle_scale = 10,
    rle_weight = 11,
    rle_index = 12,
    rle_runlength = 13,
    base_mod_probs = 14,
    align_results = 15,
};

/// A read's arrays in id order. Views go in by move; emplacing an id that is
/// already present keeps the present view (std::map::emplace does exactly
/// that, unlike operator[] or insert_or_assign, which callers avoid).
using DatasetMap = std::map<dataset, quarn::data_wrappers::DataView>;

namespace interfaces {

/// Base of the object a holder may own on behalf of its producer; the holder
/// only carries it and destroys it with itself.
class PLOVAN_DATA_MODEL_API ReadAttachment {
public:
    virtual ~ReadAttachment() = default;
};

class PLOVAN_DATA_MODEL_API ReadHolder {
public:
    static constexpr int k_default_priority = 1;

    /// An empty holder: tag 0, priority 1, nothing inside.
    ReadHolder() = default;

    ReadHolder(ReadHolder&& other) noexcept : ReadHolder() { *this = std::move(other); }

    /// Takes everything other holds and releases what this holder held;
    /// other is left empty. Moving a holder onto itself changes nothing.
    ReadHolder& operator=(ReadHolder&& other) noexcept {
        if (this == &other) {
            return *this;
        }
        m_read_tag = other.m_read_tag;
        m_priority = other.m_priority;
        m_sub_tag = other.m_sub_tag;
        m_parent_attachment = std::move(other.m_parent_attachment);
        m_metadata.swap(other.m_metadata);
        m_datasets.swap(other.m_datasets);
        m_shared_attachment.swap(other.m_shared_attachment);
        m_owned_attachment = std::move(other.m_owned_attachment);
        // other now holds this holder's previous metadata, datasets and first
        // attachment: clearing it releases them.
        other.clear();
        return *this;
    }

    // A read is never duplicated by accident; a sub read is built from its
    // parent part by part.
    ReadHolder(const ReadHolder&) = delete;
    ReadHolder& operator=(const ReadHolder&) = delete;

    // Members are declared so that destruction releases the owned attachment,
    // then the shared attachments, then datasets and metadata.
    ~ReadHolder() = default;

    /// Tag 0, priority 1, sub tag 0, no metadata, no datasets, first shared
    /// attachment released. The shared-with-sub-reads and owned attachments stay.
    void clear() noexcept {
        m_read_tag = 0;
        m_priority = k_default_priority;
        m_sub_tag = 0;
        m_metadata.clear();
        m_datasets.clear();
        m_shared_attachment.reset();
    }

    std::uint64_t get_read_tag() const noexcept { return m_read_tag; }
    void set_read_tag(std::uint64_t read_tag) noexcept { m_read_tag = read_tag; }

    /// 0 high, 1 medium, 2 low.
    int get_priority() const noexcept { return m_priority; }
    void set_priority(int priority) noexcept { m_priority = priority; }

    /// 0 for an ordinary read; the id of a sub read split off its parent.
    std::uint64_t get_sub_tag() const noexcept { return m_sub_tag; }
    void set_sub_tag(std::uint64_t sub_tag) noexcept { m_sub_tag = sub_tag; }

    quarn::data_wrappers::Metadata& get_metadata() noexcept { return m_metadata; }
    const quarn::data_wrappers::Metadata& get_metadata() const noexcept { return m_metadata; }

    DatasetMap& get_datasets() noexcept { return m_datasets; }
    const DatasetMap& get_datasets() const noexcept { return m_datasets; }

    /// First shared attachment: moves with the read, released by clear().
    const std::shared_ptr<void>& get_shared_attachment() const noexcept {
        return m_shared_attachment;
    }
    void set_shared_attachment(std::shared_ptr<void> attachment) noexcept {
        m_shared_attachment = std::move(attachment);
    }

    /// Second shared attachment: sub reads share their parent's.
    const std::shared_ptr<void>& get_parent_attachment() const noexcept {
        return m_parent_attachment;
    }
    void set_parent_attachment(std::shared_ptr<void> attachment) noexcept {
        m_parent_attachment = std::move(attachment);
    }

    ReadAttachment* get_owned_attachment() const noexcept { return m_owned_attachment.get(); }
    void set_owned_attachment(std::unique_ptr<ReadAttachment> attachment) noexcept {
        m_owned_attachment = std::move(attachment);
    }

private:
    std::uint64_t m_read_tag = 0;
    int m_priority = k_default_priority;
    quarn::data_wrappers::Metadata m_metadata;
    DatasetMap m_datasets;
    std::shared_ptr<void> m_shared_attachment;
    std::uint64_t m_sub_tag = 0;
    std::shared_ptr<void> m_parent_attachment;
    std::unique_ptr<ReadAttachment> m_owned_attachment;
};

}  // namespace interfaces
