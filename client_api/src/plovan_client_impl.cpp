#include "client_api/src/plovan_client_impl.h"

#include "basecall_client/metadata_keys.h"
#include "client_api/src/status_conversion.h"
#include "common/diagnostics/state/json_formatter.h"
#include "common/diagnostics/tracing/context_builder.h"
#include "common/utils/lasting_text.h"

#include <utility>

namespace plovan {

namespace {

using common::diagnostics::state::StateLogging;
using quarn::data_wrappers::Metadata;

// Never destroyed: a thread the caller never joined may still connect or
// release a client while the process destroys its statics.
PLOVAN_LASTING_TEXT(provider_name, "PlovanClient")
PLOVAN_LASTING_TEXT(move_and_trace_enabled_key, "move_and_trace_enabled")
PLOVAN_LASTING_TEXT(max_message_size_key, "max_message_size")

// Copies the value of key into target when it is stored with exactly T's
// type; anything else leaves target as it was.
template <typename T>
void take_if_typed(const Metadata& params, const char* key, T& target) {
    const T* value = nullptr;
    if (params.get(key, value)) {
        target = *value;
    }
}

}  // namespace

PlovanClientImpl::PlovanClientImpl(std::string address, std::string config_name, bool log_bad_reads)
        : m_log_bad_reads(log_bad_reads) {
    m_settings.address = std::move(address);
    m_settings.config_name = std::move(config_name);
    auto scope = trace_scope("PlovanClientImpl");
    scope.trace("address: " + m_settings.address);
    StateLogging::instance().register_provider(this, provider_name());
}

PlovanClientImpl::~PlovanClientImpl() {
    { auto scope = trace_scope("~PlovanClientImpl"); }
    StateLogging::instance().unregister_provider(this, provider_name());
    // The engine's last notifications may still run the user's handler, which
    // may ask this client for its status: it must find no engine, and every
    // member it could touch must still be here.
    std::shared_ptr<Engine> engine;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        engine.swap(m_client);
    }
    engine.reset();
}

std::shared_ptr<PlovanClientImpl::Engine> PlovanClientImpl::current_engine() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_client;
}

PlovanClientImpl::Settings PlovanClientImpl::settings_copy() const {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    return m_settings;
}

Result PlovanClientImpl::set_params(const Metadata& params) {
    auto scope = trace_scope("set_params");
    // Every value is turned into text even when nobody traces: a value that
    // has no text form refuses the whole call before anything is stored.
    for (const auto& key_and_type : params.keys_and_types()) {
        const std::string& key = key_and_type.first;
        scope.trace(key + ": " + params.to_string(key));
    }
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    // A block of no samples cannot carry a read: a client connected with it
    // could never send one. Refused before anything of the call is stored.
    const std::uint64_t* block_size = nullptr;
    if (params.get(max_message_size_key(), block_size) && *block_size == 0) {
        scope.trace("refused: max_message_size 0");
        return Result::failed;
    }

    apply_client_keys(params);
    {
        auto& tracing = common::diagnostics::tracing::ContextBuilder::instance();
        tracing.set_identifier(settings_copy().client_name);
        tracing.initialise();
    }

    std::lock_guard<std::mutex> lock(m_settings_mutex);
    if (params.has(move_and_trace_enabled_key())) {
        m_settings.disable_events = !basecall_service::metadata_keys::get_required<bool>(
                params, move_and_trace_enabled_key());
    }
    m_settings.params.merge(params);
    if (!m_settings.barcode_kits.empty()) {
        m_settings.params.set("detect_barcodes", true);
    }
    return Result::success;
}

void PlovanClientImpl::apply_client_keys(const Metadata& params) {
    std::uint32_t pass_read_timeout = m_pass_read_timeout.load();
    {
        std::lock_guard<std::mutex> lock(m_settings_mutex);
        Settings& s = m_settings;
        take_if_typed(params, "client_name", s.client_name);
        take_if_typed(params, "query_timeout", s.timeout);
        take_if_typed(params, "server_file_load_timeout", s.server_file_load_timeout);
        take_if_typed(params, "pass_read_timeout", pass_read_timeout);
        take_if_typed(params, "connection_timeout", s.connection_timeout_ms);
        take_if_typed(params, "reconnect_timeout", s.reconnect_timeout);
        take_if_typed(params, max_message_size_key().c_str(), s.block_size);
        take_if_typed(params, "max_reads_queued", s.max_reads_queued);
        take_if_typed(params, "barcode_kits", s.barcode_kits);
        take_if_typed(params, "align_ref", s.align_index_file);
        take_if_typed(params, "bed_file", s.bed_file);
        take_if_typed(params, "minimap_opt_string", s.minimap2_opt_string);
        take_if_typed(params, "align_type", s.align_type);
        take_if_typed(params, "post_out", s.enable_state_data);
        take_if_typed(params, "pair_by_channel", s.pair_by_channel);
        take_if_typed(params, "max_server_read_failures", s.max_server_read_failures);
    }
    m_pass_read_timeout.store(pass_read_timeout);
}

Result PlovanClientImpl::set_priority(Read::Priority priority) {
    trace("set_priority", std::to_string(static_cast<int>(priority)));
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    m_priority.store(priority);
    return Result::success;
}

Result PlovanClientImpl::set_callback_function(CallbackFunction callback) {
    auto scope = trace_scope("set_callback_function");
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    m_callback_function = callback;
    return Result::success;
}

Result PlovanClientImpl::set_state_change_handler(StateChangeHandler handler) {
    trace("set_state_change_handler", "state change handler registered");
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    m_state_change_handler = std::move(handler);
    return Result::success;
}

std::shared_ptr<PlovanClientImpl::Engine> PlovanClientImpl::make_engine(
        const Settings& settings) const {
    auto engine = std::make_shared<Engine>(
            settings.block_size, settings.max_reads_queued, settings.max_server_read_failures,
            settings.disable_events, settings.enable_state_data, m_callback_function);
    engine->set_reconnect_timeout(settings.reconnect_timeout);
    if (m_state_change_handler) {
        // The forwarder owns its copy of the handler: a later
        // set_state_change_handler must not race with an older engine that
        // is still delivering notifications, and the forwarder never refers
        // back to this client.
        engine->get_connection_state().register_change_handler(
                [handler = m_state_change_handler](
                        basecall_service::ClientStatus previous,
                        std::shared_ptr<basecall_service::ClientConnectionStateSnapshot> now) {
                    handler(to_connection_status(previous), to_connection_status(now->get_status()),
                            basecall_service::to_string(now->get_error()));
                });
    }
    return engine;
}

void PlovanClientImpl::report_state(common::diagnostics::state::StateLogger& logger) {
    const Settings s = settings_copy();
    logger.log("status", to_string(get_status()));
    logger.log("priority", static_cast<std::int64_t>(m_priority.load()));
    logger.log("m_connection_timeout_ms", static_cast<std::uint64_t>(s.connection_timeout_ms));
    logger.log("m_address", s.address);
    logger.log("m_config_name", s.config_name);
    logger.log("m_barcode_kits", s.barcode_kits);
    logger.log("m_align_index_file", s.align_index_file);
    logger.log("m_bed_file", s.bed_file);
    logger.log("m_minimap2_opt_string", s.minimap2_opt_string);
    logger.log("m_timeout", static_cast<std::uint64_t>(s.timeout));
    logger.log("m_server_file_load_timeout",
               static_cast<std::uint64_t>(s.server_file_load_timeout));
    logger.log("m_block_size", s.block_size);
    logger.log("m_max_reads_queued", s.max_reads_queued);
    logger.log("m_disable_events", s.disable_events);
    logger.log("m_enable_state_data", s.enable_state_data);
    logger.log("m_pair_by_channel", s.pair_by_channel);
    const std::shared_ptr<Engine> engine = current_engine();
    auto section = logger.section("BasecallClient");
    if (engine) {
        engine->report_state(logger);
    } else {
        logger.log("client", "null");
    }
}

std::string PlovanClientImpl::get_internal_state() const {
    auto scope = trace_scope("get_internal_state");
    return common::diagnostics::state::get_state_string(
            common::diagnostics::state::JsonFormatter());
}

}  // namespace plovan
