/*
 * Moves completed reads out of the library's groups, builds each read's SAM record, and turns a
 * read into a Python dict that carries that record in its metadata. take_completed and
 * prepare_sam_record touch no Python object. completed_read_to_dict and warn_sam_record_failed
 * call into the interpreter.
 */
#include "python_module/completed_reads.h"

#include "python_module/read_conversions.h"

#include <exception>

namespace pybasecall {

namespace {

// Imports Python's logging module at each call, so the interpreter lock must be held.
void warn_sam_record_failed(const CompletedRead& completed) {
    const plovan::Read& read = completed.read;
    const std::string text = "Could not build the SAM record of read '" +
            read.get_by_name("read_id") + "' (read tag " + std::to_string(read.get_read_tag()) +
            "); it keeps the server's alignment_sam_record: " + completed.sam_error;
    py::module_::import("logging")
            .attr("getLogger")("pybasecall")
            .attr("warning")(library_text(text));
}

}  // namespace

// Keeps the grouping: one inner vector per library group, in the same order. The source groups are
// cleared afterwards, so no moved-from read is left in them.
CompletedGroups take_completed(std::vector<std::vector<plovan::Read>>& groups) {
    CompletedGroups completed;
    completed.reserve(groups.size());
    for (auto& group : groups) {
        auto& reads = completed.emplace_back();
        reads.reserve(group.size());
        for (auto& read : group) {
            reads.emplace_back(std::move(read));
        }
    }
    groups.clear();
    return completed;
}

void prepare_sam_record(CompletedRead& completed) {
    const plovan::Read& read = completed.read;
    completed.wants_sam_record =
            read.has_alignment_data() || read.get_datasets().count(dataset::base_mod_probs) != 0;
    if (!completed.wants_sam_record) {
        return;
    }
    try {
        // The lines are joined with newlines and no trailing one, so two lines "a" and "b" give
        // "a\nb".
        const auto lines = read.extract_sam_and_bed_lines(k_sam_base_mod_threshold);
        std::string record;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i != 0) {
                record += '\n';
            }
            record += lines[i].sam_line;
        }
        completed.sam_record = std::move(record);
    } catch (const std::exception& error) {
        completed.sam_error = error.what();
        // completed_read_to_dict treats an empty sam_error as success, so an exception with an
        // empty message is stored as "unknown error".
        if (completed.sam_error.empty()) {
            completed.sam_error = "unknown error";
        }
    }
}

py::dict completed_read_to_dict(const CompletedRead& completed) {
    py::dict dict = readholder_to_dict(completed.read);
    if (!completed.wants_sam_record) {
        return dict;
    }
    // A failure is only logged. The read still goes out with whatever alignment_sam_record the
    // server put in its metadata.
    if (!completed.sam_error.empty()) {
        warn_sam_record_failed(completed);
        return dict;
    }
    // When the item is already a dict, py::dict refers to that same object, so the assignment
    // changes the metadata inside the returned dict.
    py::dict metadata = dict["metadata"];
    metadata["alignment_sam_record"] = library_text(completed.sam_record);
    return dict;
}

}  // namespace pybasecall
