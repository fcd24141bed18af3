/*
 * A thin public front for PlovanClientImpl, which owns all of the client's state. The constructor
 * sets up default logging and, when asked, a trace folder, and only then builds the
 * implementation, so the implementation's constructor trace already sees both. Every other
 * instance method forwards its arguments and result unchanged to m_impl. The setters succeed only
 * while the client is disconnected, so they must come before connect. The four version getters
 * never touch m_impl and report fixed or build-time values.
 */
#include "plovan/plovan_client.h"

#include "client_api/build_version.h"
#include "client_api/src/plovan_client_impl.h"
#include "common/diagnostics/tracing/context_builder.h"
#include "common/logger/log_manager.h"
#include "ipc_tools/message.h"

#include <utility>

namespace plovan {

PlovanClient::PlovanClient(std::string address,
                           std::string config_name,
                           std::string trace_folder,
                           bool log_bad_reads) {
    common::logging::initialise_default_logging();
    // An empty trace_folder leaves the tracing context's folder as it was.
    if (!trace_folder.empty()) {
        common::diagnostics::tracing::ContextBuilder::instance().set_trace_folder(
                std::move(trace_folder));
    }
    m_impl = std::make_unique<PlovanClientImpl>(std::move(address), std::move(config_name),
                                                log_bad_reads);
}

// Destroying m_impl unregisters its state provider and releases the engine before any other member
// of the implementation goes.
PlovanClient::~PlovanClient() = default;

Result PlovanClient::set_params(const quarn::data_wrappers::Metadata& params) {
    return m_impl->set_params(params);
}

Result PlovanClient::set_priority(Read::Priority priority) {
    return m_impl->set_priority(priority);
}

// Returns already_connected, and stores nothing, unless the client is disconnected.
Result PlovanClient::set_callback_function(CallbackFunction callback) {
    return m_impl->set_callback_function(callback);
}

Result PlovanClient::set_state_change_handler(StateChangeHandler handler) {
    return m_impl->set_state_change_handler(std::move(handler));
}

Result PlovanClient::connect() {
    return m_impl->connect();
}

Result PlovanClient::disconnect() {
    return m_impl->disconnect();
}

Result PlovanClient::finish(std::uint64_t timeout_s) {
    return m_impl->finish(timeout_s);
}

ConnectionStatus PlovanClient::get_status() const {
    return m_impl->get_status();
}

std::string PlovanClient::get_error_message() const {
    return m_impl->get_error_message();
}

Result PlovanClient::get_connected_server_info(ConnectedServerInfo& info) const {
    return m_impl->get_connected_server_info(info);
}

Result PlovanClient::get_alignment_sam_header(std::string& header) const {
    return m_impl->get_alignment_sam_header(header);
}

Result PlovanClient::get_basecalling_config(quarn::data_wrappers::Metadata& config) const {
    return m_impl->get_basecalling_config(config);
}

bool PlovanClient::validate_read(const Read& read, std::string& error_text) const {
    return m_impl->validate_read(read, error_text);
}

// A timeout_ms of 0 falls back to the pass_read_timeout given to set_params.
PassReadResult PlovanClient::pass_read(Read& read, unsigned timeout_ms) {
    return m_impl->pass_read(read, timeout_ms);
}

// Empties reads, then appends back, in their order, every read the engine did not take, even when
// an exception escapes.
PassReadResult PlovanClient::pass_reads(std::vector<Read>& reads, unsigned timeout_ms) {
    return m_impl->pass_reads(reads, timeout_ms);
}

void PlovanClient::no_more_data() {
    m_impl->no_more_data();
}

std::uint64_t PlovanClient::num_completed_reads() const {
    return m_impl->num_completed_reads();
}

// Leaves reads unchanged when no engine exists yet.
void PlovanClient::get_completed_reads(std::vector<std::vector<Read>>& reads) {
    m_impl->get_completed_reads(reads);
}

std::string PlovanClient::get_internal_state() const {
    return m_impl->get_internal_state();
}

VersionTag PlovanClient::get_api_version() {
    // Fixed numbers, so they can be compared before any connection is made.
    return VersionTag(7, 1, 0);
}

VersionTag PlovanClient::get_data_wrappers_version() {
    return VersionTag(1, 1, 0);
}

// The version every message carries, so that the two cannot drift apart.
VersionTag PlovanClient::get_protocol_version() {
    return VersionTag(ipc_tools::protocol_version_major, ipc_tools::protocol_version_minor,
                      ipc_tools::protocol_version_patch);
}

VersionTag PlovanClient::get_software_version() {
    VersionTag version(PLOVAN_RELEASE_MAJOR, PLOVAN_RELEASE_MINOR, PLOVAN_RELEASE_PATCH);
    // Only the software version carries text, taken from the build's release text.
    version.text = PLOVAN_BUILD_TEXT;
    return version;
}

}  // namespace plovan
