#pragma once
// The one place where the failures of a server query become result codes.

#include "plovan/types.h"

#include <functional>
#include <string>

namespace plovan::server_query {

/// Runs `work` and returns its result. An exception it throws becomes a
/// result, after `error_sink` got its what() text: ipc_tools::TimeoutError
/// timed_out, BadRequest bad_request, BadReply bad_reply, InvalidResponse
/// invalid_response, any other std::exception failed. Exceptions not derived
/// from std::exception pass through.
Result run_guarded_query(const std::function<Result()>& work,
                         const std::function<void(const std::string&)>& error_sink);

}  // namespace plovan::server_query
