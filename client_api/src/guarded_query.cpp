/*
 * Turns the exceptions of a server query into Result codes, passing each message to a
 * caller-supplied sink before the code is returned.
 */
#include "client_api/src/guarded_query.h"

#include "ipc_tools/request_broker.h"

#include <exception>

namespace plovan::server_query {

Result run_guarded_query(const std::function<Result()>& work,
                         const std::function<void(const std::string&)>& error_sink) {
    // The messaging errors are std::runtime_error too, so they come first.
    try {
        // Any code that work returns passes through unchanged; the sink is called only when
        // something is thrown.
        return work();
    } catch (const ipc_tools::TimeoutError& e) {
        error_sink(e.what());
        return Result::timed_out;
    } catch (const ipc_tools::BadRequest& e) {
        error_sink(e.what());
        return Result::bad_request;
    } catch (const ipc_tools::BadReply& e) {
        error_sink(e.what());
        return Result::bad_reply;
    } catch (const ipc_tools::InvalidResponse& e) {
        error_sink(e.what());
        return Result::invalid_response;
    } catch (const std::exception& e) {
        error_sink(e.what());
        return Result::failed;
    }
}

}  // namespace plovan::server_query
