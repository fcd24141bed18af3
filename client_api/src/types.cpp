/*
 * Gives the public enumerations their text names and stream output, and builds the dotted text of
 * a version tag. Each to_string spells out the enumerator's own identifier. Each stream operator
 * writes exactly that text, so it behaves the same way on an unknown value. ConnectionStatus,
 * PassReadResult and Result throw std::runtime_error for a value outside their cases, while
 * Read::Priority falls back to a placeholder text.
 */
#include "plovan/types.h"

#include <stdexcept>

namespace plovan {

std::string to_string(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::disconnected: return "disconnected";
        case ConnectionStatus::preparing_connection: return "preparing_connection";
        case ConnectionStatus::loading_config: return "loading_config";
        case ConnectionStatus::loading_alignment_index: return "loading_alignment_index";
        case ConnectionStatus::loading_bed_file: return "loading_bed_file";
        case ConnectionStatus::connecting: return "connecting";
        case ConnectionStatus::connected: return "connected";
        case ConnectionStatus::error: return "error";
    }
    // Reached only for an integer cast into ConnectionStatus that matches no enumerator; every
    // listed case returns first.
    throw std::runtime_error("unrecognised connection status");
}

std::string to_string(PassReadResult result) {
    switch (result) {
        case PassReadResult::success: return "success";
        case PassReadResult::not_accepting_reads: return "not_accepting_reads";
        case PassReadResult::queue_full: return "queue_full";
        case PassReadResult::bad_read: return "bad_read";
    }
    throw std::runtime_error("unrecognised PassReadResult");
}

// The cases are listed in a different order from to_result's switch, but every value to_result can
// return has a name here, so printing a connect result never throws.
std::string to_string(Result result) {
    switch (result) {
        case Result::success: return "success";
        case Result::no_connection: return "no_connection";
        case Result::already_connected: return "already_connected";
        case Result::not_ready: return "not_ready";
        case Result::timed_out: return "timed_out";
        case Result::invalid_response: return "invalid_response";
        case Result::basecall_config_unavailable: return "basecall_config_unavailable";
        case Result::barcode_kit_unavailable: return "barcode_kit_unavailable";
        case Result::align_index_unavailable: return "align_index_unavailable";
        case Result::bed_file_unavailable: return "bed_file_unavailable";
        case Result::align_index_no_seq: return "align_index_no_seq";
        case Result::file_load_timeout: return "file_load_timeout";
        case Result::failed: return "failed";
        case Result::bad_request: return "bad_request";
        case Result::bad_reply: return "bad_reply";
        case Result::invalid_aligner_options: return "invalid_aligner_options";
    }
    throw std::runtime_error("unrecognised Result value");
}

std::string to_string(Read::Priority priority) {
    switch (priority) {
        case Read::HIGH_PRIORITY: return "HIGH_PRIORITY";
        case Read::MEDIUM_PRIORITY: return "MEDIUM_PRIORITY";
        case Read::LOW_PRIORITY: return "LOW_PRIORITY";
    }
    // Unlike the other conversions, an unknown priority gives this placeholder text instead of
    // throwing.
    return "invalid_priority_value";
}

// The text is made before anything is written, so a bad value leaves the
// stream untouched.
std::ostream& operator<<(std::ostream& os, ConnectionStatus status) {
    return os << to_string(status);
}

std::ostream& operator<<(std::ostream& os, PassReadResult result) {
    return os << to_string(result);
}

std::ostream& operator<<(std::ostream& os, Result result) {
    return os << to_string(result);
}

// text is computed once from the constructor's arguments with std::to_string. For example, (3, 10,
// 2) gives "3.10.2", and a negative number keeps its sign, so (1, -1, 0) gives "1.-1.0".
VersionTag::VersionTag(int major_number, int minor_number, int patch_number)
        : major(major_number),
          minor(minor_number),
          patch(patch_number),
          text(std::to_string(major_number) + "." + std::to_string(minor_number) + "." +
               std::to_string(patch_number)) {}

}  // namespace plovan
