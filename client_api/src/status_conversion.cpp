/*
 * Converts the basecall service's client status, connection error and pass-read result codes into
 * the public plovan enumerations. Each conversion is one switch that maps an engine value onto the
 * public value of the same name; the one exception is no_error, which becomes success. A value
 * that no case covers leaves the switch and raises std::runtime_error, so an out-of-range integer
 * cast into an engine enum is reported instead of being mapped to something. The functions keep no
 * state.
 */
#include "client_api/src/status_conversion.h"

#include <stdexcept>

namespace plovan {

ConnectionStatus to_connection_status(basecall_service::ClientStatus status) {
    using basecall_service::ClientStatus;
    switch (status) {
        case ClientStatus::disconnected: return ConnectionStatus::disconnected;
        case ClientStatus::preparing_connection: return ConnectionStatus::preparing_connection;
        case ClientStatus::loading_config: return ConnectionStatus::loading_config;
        case ClientStatus::loading_alignment_index:
            return ConnectionStatus::loading_alignment_index;
        case ClientStatus::loading_bed_file: return ConnectionStatus::loading_bed_file;
        case ClientStatus::connecting: return ConnectionStatus::connecting;
        case ClientStatus::connected: return ConnectionStatus::connected;
        case ClientStatus::error: return ConnectionStatus::error;
    }
    // Reached only when status holds an integer that matches no listed enumerator, because every
    // listed case returns.
    throw std::runtime_error("unrecognised basecall_service::ClientStatus value");
}

Result to_result(basecall_service::ConnectionError error) {
    using basecall_service::ConnectionError;
    switch (error) {
        // This is the only engine code that maps to a differently named value. The public
        // no_connection, already_connected and not_ready results are never produced by this
        // conversion.
        case ConnectionError::no_error: return Result::success;
        case ConnectionError::bad_request: return Result::bad_request;
        case ConnectionError::bad_reply: return Result::bad_reply;
        case ConnectionError::timed_out: return Result::timed_out;
        case ConnectionError::invalid_response: return Result::invalid_response;
        case ConnectionError::basecall_config_unavailable:
            return Result::basecall_config_unavailable;
        case ConnectionError::barcode_kit_unavailable: return Result::barcode_kit_unavailable;
        case ConnectionError::align_index_unavailable: return Result::align_index_unavailable;
        case ConnectionError::bed_file_unavailable: return Result::bed_file_unavailable;
        case ConnectionError::align_index_no_seq: return Result::align_index_no_seq;
        case ConnectionError::invalid_aligner_options: return Result::invalid_aligner_options;
        case ConnectionError::file_load_timeout: return Result::file_load_timeout;
        case ConnectionError::failed: return Result::failed;
    }
    throw std::runtime_error("unrecognised ConnectionError value");
}

// Only three cases are handled, so the public bad_read result never comes out of this conversion.
PassReadResult to_pass_read_result(basecall_service::PassReadResult result) {
    switch (result) {
        case basecall_service::PassReadResult::success: return PassReadResult::success;
        case basecall_service::PassReadResult::not_accepting_reads:
            return PassReadResult::not_accepting_reads;
        case basecall_service::PassReadResult::queue_full: return PassReadResult::queue_full;
    }
    throw std::runtime_error("unrecognised PassReadResult");
}

}  // namespace plovan
