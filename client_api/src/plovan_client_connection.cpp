// PlovanClientImpl: connecting, disconnecting, finishing, and what the
// current engine reports.

#include "client_api/src/plovan_client_impl.h"

#include "client_api/src/status_conversion.h"
#include "common/utils/process_utils.h"
#include "ipc_tools/connection_info.h"

#include <utility>

namespace plovan {

namespace {

using basecall_service::ClientStatus;
using quarn::data_wrappers::Metadata;

// Copies each field of the current engine's config details into config under the field's own name.
void write_config_details(const basecall_service::ConfigDetails& details, Metadata& config) {
    config.set("qscore_offset", details.qscore_offset);
    config.set("qscore_scale", details.qscore_scale);
    config.set("temp_weight", details.temp_weight);
    config.set("temp_bias", details.temp_bias);
    config.set("model_stride", details.model_stride);
    config.set("label_length", details.label_length);
    config.set("config_name", details.config_name);
    config.set("model_type", details.model_type);
    config.set("model_version_id", details.model_version_id);
    config.set("beam_cut", details.beam_cut);
    config.set("beam_width", details.beam_width);
    config.set("int8_mode", details.int8_mode);
    config.set("duplex", details.duplex);
}

}  // namespace

// Settings are read, completed with derived parameters and packed into a connection record, a new
// engine replaces the old one, and only then does the engine connect.
Result PlovanClientImpl::connect() {
    auto scope = trace_scope("connect");
    const ConnectionStatus status = get_status();
    // A client in error gives failed, and a connected one gives already_connected.
    if (status != ConnectionStatus::disconnected) {
        return status == ConnectionStatus::error ? Result::failed : Result::already_connected;
    }

    // A copy, so that building the engine and connecting hold no lock.
    Settings settings = settings_copy();
    // Both paths are resolved before anything changes, so a path that cannot
    // be resolved leaves the client as it was.
    const std::string align_ref = common::make_absolute_path(settings.align_index_file);
    const std::string bed_file = common::make_absolute_path(settings.bed_file);
    {
        std::lock_guard<std::mutex> lock(m_settings_mutex);
        Metadata& params = m_settings.params;
        // An empty resolved path adds no key, so a value stored under that key by set_params
        // stays.
        if (!align_ref.empty()) {
            params.set("align_ref", align_ref);
        }
        if (!bed_file.empty()) {
            params.set("bed_file", bed_file);
        }
        params.set("barcode_kits", m_settings.barcode_kits);
        // detect_barcodes follows barcode_kits: an empty kit string stores false, any other stores
        // true.
        params.set("detect_barcodes", !m_settings.barcode_kits.empty());
        // The copy is taken after the additions, so the connection record carries them, and
        // m_settings keeps them for later connects.
        settings.params = params;
    }
    ipc_tools::ConnectionInfo connection_info;
    connection_info.config_name = settings.config_name;
    connection_info.client_name = settings.client_name;
    connection_info.barcode_kits = settings.barcode_kits;
    connection_info.align_ref = align_ref;
    connection_info.minimap_opt_string = settings.minimap2_opt_string;
    connection_info.bed_file = bed_file;
    connection_info.align_type = settings.align_type;
    connection_info.priority = m_priority.load();
    connection_info.connection_timeout = settings.connection_timeout_ms;
    connection_info.params = std::move(settings.params);

    scope.trace("connecting");
    // The new engine takes the callback and a copy of the state change handler as they stand now.
    const std::shared_ptr<Engine> engine = make_engine(settings);
    std::shared_ptr<Engine> previous = engine;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The new engine is published before it connects, so get_status on another thread reports
        // its progress rather than the old engine's state.
        m_client.swap(previous);
    }
    // The previous engine goes only now, with the lock let go: its
    // destruction joins threads that may call back into this client.
    previous.reset();

    engine->connect(settings.address, settings.timeout, settings.server_file_load_timeout,
                    std::move(connection_info));

    // The outcome is read from the engine's connection state, not from a return value.
    const auto snapshot = engine->get_connection_state().get_snapshot();
    switch (snapshot->get_status()) {
        case ClientStatus::disconnected: return Result::failed;
        case ClientStatus::error: {
            // An error whose code converts to success does not stop the connect, which then goes
            // on as a success.
            const Result result = to_result(snapshot->get_error().code);
            if (result != Result::success) {
                return result;
            }
            break;
        }
        default: break;
    }
    // Stored only on success: the read checks then require channel, mux, run_id, sampling_rate and
    // start_time.
    m_duplex.store(engine->get_config_details().duplex);
    return Result::success;
}

Result PlovanClientImpl::disconnect() {
    auto scope = trace_scope("disconnect");
    if (get_status() == ConnectionStatus::disconnected) {
        return Result::no_connection;
    }
    // The engine stays in m_client, so later status calls report its state rather than
    // "disconnected" for want of an engine.
    current_engine()->disconnect();
    return Result::success;
}

Result PlovanClientImpl::finish(std::uint64_t timeout_s) {
    auto scope = trace_scope("finish");
    switch (get_status()) {
        case ConnectionStatus::disconnected: return Result::no_connection;
        case ConnectionStatus::error: return Result::failed;
        default: break;
    }
    // finish_by reports success as a bool; on failure the state then decides the result:
    // disconnected gives not_ready, anything else gives failed.
    if (current_engine()->finish_by(timeout_s)) {
        return Result::success;
    }
    return get_status() == ConnectionStatus::disconnected ? Result::not_ready : Result::failed;
}

ConnectionStatus PlovanClientImpl::get_status() const {
    const std::shared_ptr<Engine> engine = current_engine();
    // Before the first connect no engine exists, which counts as disconnected.
    if (!engine) {
        return ConnectionStatus::disconnected;
    }
    return to_connection_status(engine->get_connection_state().get_status());
}

std::string PlovanClientImpl::get_error_message() const {
    const std::shared_ptr<Engine> engine = current_engine();
    if (!engine) {
        return {};
    }
    const auto snapshot = engine->get_connection_state().get_snapshot();
    // Only the error state carries a message; every other state gives an empty string.
    if (snapshot->get_status() != ClientStatus::error) {
        return {};
    }
    return basecall_service::to_string(snapshot->get_error());
}

Result PlovanClientImpl::get_connected_server_info(ConnectedServerInfo& info) const {
    const std::shared_ptr<Engine> engine = current_engine();
    if (!engine) {
        return Result::no_connection;
    }
    ipc_tools::ConnectedInfo connected = engine->get_connected_info();
    info.client_uid = std::move(connected.client_uid);
    info.server_version = std::move(connected.server_version);
    info.minimap_version = std::move(connected.minimap_version);
    // Only these three fields of info are written; any others keep their values.
    return Result::success;
}

Result PlovanClientImpl::get_alignment_sam_header(std::string& header) const {
    const std::shared_ptr<Engine> engine = current_engine();
    if (!engine) {
        return Result::no_connection;
    }
    // An engine that has not connected may return an empty header, which still counts as success.
    header = engine->get_alignment_sam_header();
    return Result::success;
}

Result PlovanClientImpl::get_basecalling_config(Metadata& config) const {
    const std::shared_ptr<Engine> engine = current_engine();
    if (!engine) {
        return Result::no_connection;
    }
    write_config_details(engine->get_config_details(), config);
    return Result::success;
}

}  // namespace plovan
