#pragma once
// The exported handle of one read: what a caller fills with raw data and
// metadata, hands to PlovanClient::pass_read / pass_reads, and gets back,
// called, from PlovanClient::get_completed_reads.

#include "data_model/metadata.h"
#include "data_model/read_holder.h"
#include "plovan/export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plovan {

/// Owns exactly one read holder. A default-constructed read always owns one;
/// only a moved-from read owns none, and such a read may only be destroyed or
/// assigned to. Move-only.
class PLOVAN_API Read {
public:
    enum Priority : int {
        HIGH_PRIORITY = 0,
        MEDIUM_PRIORITY = 1,
        LOW_PRIORITY = 2,
    };

    /// One SAM record (tab-separated, no line end) and the BED lines that
    /// belong to it (no line ends).
    struct AlignmentSamLine {
        std::string sam_line;
        std::vector<std::string> bed_lines;
    };

    Read();
    Read(Read&& other) noexcept;
    Read& operator=(Read&& other) noexcept;
    ~Read();

    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

    /// Tag 0, priority MEDIUM_PRIORITY, sub tag 0, no metadata, no datasets.
    void clear();

    std::uint64_t get_read_tag() const;
    void set_read_tag(std::uint64_t tag);
    std::uint64_t get_sub_tag() const;

    /// A stored 0, 1 or 2 as that priority; any other stored value as -1.
    Priority get_priority() const;
    /// Stores 0, 1 or 2 as given; -1 stores MEDIUM_PRIORITY; any other value
    /// leaves the priority unchanged.
    void set_priority(Priority priority);

    quarn::data_wrappers::Metadata& get_metadata();
    const quarn::data_wrappers::Metadata& get_metadata() const;
    DatasetMap& get_datasets();
    const DatasetMap& get_datasets() const;

    /// The text of the metadata value under key; "" when the key is absent.
    std::string get_by_name(const std::string& key) const;
    /// True when the read carries an alignment results table.
    bool has_alignment_data() const;

    /// The read's SAM records, each with its BED lines: one per alignment the
    /// server reported, or one unmapped record; the first carries the MM/ML,
    /// mv and metadata tags. modbase_threshold is in percent: positions whose
    /// modification probability reaches it are reported (values are clamped
    /// to 0-100). The read is not changed. Throws std::runtime_error or
    /// std::out_of_range with a text naming the problem when the read cannot
    /// be written as valid SAM (malformed alignment record, missing sequence or
    /// qualities, a read name, sequence or quality string SAM does not allow,
    /// a key of the wrong type, unknown base-modification names).
    std::vector<AlignmentSamLine> extract_sam_and_bed_lines(float modbase_threshold) const;

    /// Replaces the owned holder by a new one made by moving holder's
    /// contents into it; holder is left as after a move.
    void set_readholder(interfaces::ReadHolder& holder);
    interfaces::ReadHolder& get_readholder();
    const interfaces::ReadHolder& get_readholder() const;

private:
    std::unique_ptr<interfaces::ReadHolder> m_holder;
};

}  // namespace plovan
