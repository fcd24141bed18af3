/*
 * Two channel kinds. AdapterReadRequestChannel forwards each call unchanged to the
 * RequestBrokerAdapter it references, so its results and its error record are the adapter's. The
 * base ReadRequestChannel's defaults let a channel that implements only request() still offer the
 * split dialogue: send keeps the request, and receive later passes it through the subclass's
 * request().
 */
#include "basecall_client/read_request_channel.h"

#include "basecall_client/request_broker_adapter.h"
#include "common/utils/waiting.h"
#include "ipc_tools/message.h"

#include <thread>

namespace basecall_service {

bool AdapterReadRequestChannel::request(ipc_tools::Message& request, ipc_tools::Message& reply) {
    return m_adapter.request(request, reply);
}

bool AdapterReadRequestChannel::send(ipc_tools::Message& request) {
    return m_adapter.start_request(request);
}

bool AdapterReadRequestChannel::receive(ipc_tools::Message& reply) {
    return m_adapter.finish_request(reply);
}

bool AdapterReadRequestChannel::final_request(ipc_tools::Message& request,
                                              ipc_tools::Message& reply) {
    return m_adapter.final_request(request, reply);
}

bool AdapterReadRequestChannel::ping_server_if_quiet(const std::string& connection_id) {
    return m_adapter.ping_server_if_quiet(connection_id);
}

const ConnectionErrorInfo& AdapterReadRequestChannel::get_error() const {
    return m_adapter.get_error();
}

bool AdapterReadRequestChannel::last_request_sent() const {
    return m_adapter.last_request_sent();
}

bool AdapterReadRequestChannel::pause(std::chrono::steady_clock::duration duration) {
    return m_adapter.pause(duration);
}

bool ReadRequestChannel::send(ipc_tools::Message& request) {
    // Nothing goes out yet. The caller's message is moved in, just as request() would consume it,
    // and a second send before receive replaces the kept request.
    m_kept_request = std::move(request);
    return true;
}

bool ReadRequestChannel::receive(ipc_tools::Message& reply) {
    // The kept request reaches the server only now, so a failure to send it is reported by
    // receive, through the subclass's request().
    ipc_tools::Message request = std::move(m_kept_request);
    return this->request(request, reply);
}

bool ReadRequestChannel::final_request(ipc_tools::Message& request, ipc_tools::Message& reply) {
    // A request kept by send whose reply was never asked for is dropped unsent, so only the final
    // request goes out.
    m_kept_request = ipc_tools::Message();
    return this->request(request, reply);
}

bool ReadRequestChannel::last_request_sent() const {
    return true;
}

bool ReadRequestChannel::pause(std::chrono::steady_clock::duration duration) {
    // The sleep cannot be cut short, so the result is always true.
    std::this_thread::sleep_until(common::saturating_deadline(duration));
    return true;
}

}  // namespace basecall_service
