#pragma once
// Conversions of the engine's codes into the public ones. Internal: the
// client reports every status and result through these.

#include "basecall_client/basecall_client.h"
#include "basecall_client/client_connection_state.h"
#include "plovan/types.h"

namespace plovan {

/// The public status of the same number. Throws std::runtime_error
/// "unrecognised basecall_service::ClientStatus value" for any other value.
ConnectionStatus to_connection_status(basecall_service::ClientStatus status);

/// The result a connect reports for an engine error (no_error is success).
/// Throws std::runtime_error "unrecognised ConnectionError value" for a
/// value outside the enumeration.
Result to_result(basecall_service::ConnectionError error);

/// The public pass-read result of the same name.
PassReadResult to_pass_read_result(basecall_service::PassReadResult result);

}  // namespace plovan
