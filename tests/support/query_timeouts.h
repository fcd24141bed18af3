#pragma once
// Time-outs and an address for tests of one-shot server queries.

#include <string>

namespace plovan_test::queries {

// Generous for a live server, which a loaded machine may slow down; short
// for an absent one, whose time-out is certain.
constexpr unsigned timeout_ms = 5000;
constexpr unsigned absent_timeout_ms = 100;
// Nothing listens here; ZeroMQ connects lazily, so only the request notices.
inline const std::string absent_server = "127.0.0.1:1";

}  // namespace plovan_test::queries
