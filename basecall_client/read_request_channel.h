#pragma once
// The three server calls the read dialogue makes, behind one small interface
// so that the dialogue and the decoding can be driven by scripted replies in
// tests and fuzzing. The engine's channel forwards to its
// RequestBrokerAdapter.

#include "basecall_client/client_connection_state.h"
#include "ipc_tools/message.h"

#include <chrono>
#include <string>

namespace basecall_service {

class RequestBrokerAdapter;

class ReadRequestChannel {
public:
    virtual ~ReadRequestChannel() = default;
    // Sends the request (consuming it) and receives the reply. False: the
    // reason is in get_error(); a cleared record there means the request was
    // abandoned because the engine is stopping.
    virtual bool request(ipc_tools::Message& request, ipc_tools::Message& reply) = 0;
    // request in two halves, so that the caller can work while the server
    // answers: send, then receive the reply of that request before anything
    // else is sent. Either may fail as request does. By default the request
    // is kept and goes out, through request(), when its reply is asked for.
    virtual bool send(ipc_tools::Message& request);
    virtual bool receive(ipc_tools::Message& reply);
    // As request, but sent even when the engine is stopping, and after a
    // request whose reply was never taken (that reply is then abandoned),
    // with a short wait once stopping: what the client still owes the server
    // as it leaves. By default the kept request is dropped and this is
    // request().
    virtual bool final_request(ipc_tools::Message& request, ipc_tools::Message& reply);
    // Sends a heartbeat when the connection has been quiet for about a second.
    virtual bool ping_server_if_quiet(const std::string& connection_id) = 0;
    // The outcome of the last call; cleared after a successful one.
    virtual const ConnectionErrorInfo& get_error() const = 0;
    // Whether the request of the last request() or final_request() left for
    // the server, answered or not: a failed one may have gone out before its
    // wait was cut short or its reply was missed, or never have left. By
    // default every request handed to the channel counts as sent.
    virtual bool last_request_sent() const;
    // Waits `duration`, the way the engine's requests wait: false, early,
    // when the engine is stopping. Channels that cannot be stopped sleep.
    virtual bool pause(std::chrono::steady_clock::duration duration);

private:
    ipc_tools::Message m_kept_request;
};

// Channel over the worker's adapter; holds a reference only.
class AdapterReadRequestChannel final : public ReadRequestChannel {
public:
    explicit AdapterReadRequestChannel(RequestBrokerAdapter& adapter) : m_adapter(adapter) {}
    bool request(ipc_tools::Message& request, ipc_tools::Message& reply) override;
    bool send(ipc_tools::Message& request) override;
    bool receive(ipc_tools::Message& reply) override;
    bool final_request(ipc_tools::Message& request, ipc_tools::Message& reply) override;
    bool ping_server_if_quiet(const std::string& connection_id) override;
    const ConnectionErrorInfo& get_error() const override;
    bool last_request_sent() const override;
    bool pause(std::chrono::steady_clock::duration duration) override;

private:
    RequestBrokerAdapter& m_adapter;
};

}  // namespace basecall_service
