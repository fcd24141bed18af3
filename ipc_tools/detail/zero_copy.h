#pragma once

#include <cstddef>
#include <memory>

namespace zmq {
class message_t;
}

namespace ipc_tools::detail {

// Release callback of a ZeroMQ message made over memory it does not own.
using ReleaseFunction = void(void* data, void* hint);

// Makes the ZeroMQ message that references a finished builder buffer without
// copying it. On failure it throws and must not have called `release`.
using ZeroCopyFactory = std::unique_ptr<zmq::message_t> (*)(void* data,
                                                            std::size_t size,
                                                            ReleaseFunction* release,
                                                            void* hint);

// The factory in use; the default asks the socket library. Replacing it is
// for tests that need the library to refuse; returns the previous factory.
ZeroCopyFactory set_zero_copy_factory(ZeroCopyFactory factory) noexcept;
ZeroCopyFactory zero_copy_factory() noexcept;

}  // namespace ipc_tools::detail
