/*
 * The adapter's implementation. Free helpers clamp the time-out and size the reply limit. Each
 * request method wraps one RequestBroker call in invoke, and record_failure maps the exception
 * caught there to a ConnectionError code and text.
 */
#include "basecall_client/request_broker_adapter.h"

#include "common/utils/narrowing.h"

#include <zmq.hpp>

#include <algorithm>
#include <limits>
#include <system_error>

namespace basecall_service {

// Examples: 0 becomes 10, and 3 000 000 000 saturates to INT_MAX.
int to_broker_timeout(unsigned timeout_ms) {
    return common::saturate_to_int(std::max(timeout_ms, minimum_broker_timeout_ms));
}

std::int64_t max_reply_bytes(std::uint64_t block_size) {
    constexpr std::int64_t fixed_part =
            ipc_tools::called_buffer_cap_bytes + ipc_tools::reply_headroom_bytes;
    // The largest block size for which fixed_part + block_size * 64 still fits in int64.
    constexpr std::uint64_t most_samples =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - fixed_part) /
            reply_bytes_per_sample;
    // Above that bound the product would overflow, so the result saturates at the int64 maximum.
    if (block_size > most_samples) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return fixed_part + static_cast<std::int64_t>(block_size) * reply_bytes_per_sample;
}

RequestBrokerAdapter::RequestBrokerAdapter() {
    auto scope = trace_scope("RequestBrokerAdapter");
}

RequestBrokerAdapter::~RequestBrokerAdapter() = default;

void RequestBrokerAdapter::record_failure(std::exception_ptr failure) {
    try {
        // Rethrowing lets the catch clauses sort out the kind. An exception of no listed kind
        // leaves this function, and m_error stays as invoke cleared it.
        std::rethrow_exception(failure);
    } catch (const ipc_tools::RequestInterrupted& e) {
        // Not a failure of the link: the caller sees false with no error.
        prefixed_trace_context()->trace("invoke", std::string(e.what()));
        // Returns before the final trace, leaving the cleared record that marks an abandoned
        // request.
        return;
    } catch (const ipc_tools::BadReply& e) {
        m_error = {ConnectionError::bad_reply, e.what()};
    } catch (const ipc_tools::BadRequest& e) {
        m_error = {ConnectionError::bad_request, e.what()};
    } catch (const ipc_tools::TimeoutError& e) {
        m_error = {ConnectionError::timed_out, e.what()};
    } catch (const ipc_tools::InvalidResponse& e) {
        m_error = {ConnectionError::invalid_response, e.what()};
    } catch (const std::system_error& e) {
        // The code's category and value go into the text along with the message.
        m_error = {ConnectionError::failed,
                   "std::system_error[" + std::string(e.code().category().name()) + ":" +
                           std::to_string(e.code().value()) + "] : " + e.what()};
    } catch (const zmq::error_t& e) {
        m_error = {ConnectionError::failed, std::string("zmq::error_t : ") + e.what()};
    }
    // The lambda builds the text only if tracing wants it.
    prefixed_trace_context()->trace("invoke", [this]() { return to_string(m_error); });
}

bool RequestBrokerAdapter::prepare_connection(const std::string& server_address,
                                              unsigned timeout_ms) {
    // Clamped before the call, so the broker never gets 0 or a negative time-out.
    const int broker_timeout = to_broker_timeout(timeout_ms);
    return invoke([this, &server_address, broker_timeout]() {
        m_broker.prepare_connection(server_address, static_cast<std::uint64_t>(broker_timeout));
    });
}

bool RequestBrokerAdapter::request(ipc_tools::Message& request, ipc_tools::Message& reply) {
    return invoke([this, &request, &reply]() { m_broker.send_request(request, reply); });
}

bool RequestBrokerAdapter::start_request(ipc_tools::Message& request) {
    return invoke([this, &request]() { m_broker.start_request(request); });
}

bool RequestBrokerAdapter::finish_request(ipc_tools::Message& reply) {
    return invoke([this, &reply]() { m_broker.finish_request(reply); });
}

bool RequestBrokerAdapter::final_request(ipc_tools::Message& request, ipc_tools::Message& reply) {
    return invoke([this, &request, &reply]() { m_broker.send_final_request(request, reply); });
}

bool RequestBrokerAdapter::ping_server_if_quiet(const std::string& connection_id) {
    return invoke([this, &connection_id]() { m_broker.ping_server_if_quiet(connection_id); });
}

}  // namespace basecall_service
