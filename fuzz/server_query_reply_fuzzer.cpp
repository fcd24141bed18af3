// Arbitrary bytes as the server's reply to each one-shot query: barcode kits,
// LAMP kits, internal state, aligner help and version, statistics.
//
// Input: the reply's bytes. A reply the request broker would refuse (too
// short, another protocol, not verifiable) is skipped, as the broker never
// hands one on. Whatever the reply, a query may only return or throw
// ipc_tools::InvalidResponse, and what it returns may not hold more than a
// small multiple of the bytes the reply carried: list entries that share
// their tables or texts must not fill the memory.

#include "basecall_client/server_proxy.h"
#include "fuzz/received_reply.h"
#include "ipc_tools/message.h"
#include "ipc_tools/request_broker.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using plovan_fuzz::received_reply;
namespace proxy = basecall_service::server_proxy;

// Looser than the readers' own budget, so that this checks that a bound
// exists, not its exact figure.
constexpr std::size_t held_per_received_byte = 16;
constexpr std::size_t held_floor = std::size_t{2} << 20;

template <typename Record>
std::size_t kit_bytes(const Record& kit) {
    return sizeof(Record) + kit.kit_name.size() + kit.name_pattern.size();
}

std::size_t held_bytes(const std::vector<proxy::BarcodeKitRecord>& kits) {
    std::size_t held = 0;
    for (const auto& kit : kits) {
        held += kit_bytes(kit);
    }
    return held;
}

std::size_t held_bytes(const std::vector<proxy::LampKitRecord>& kits) {
    std::size_t held = 0;
    for (const auto& kit : kits) {
        held += kit_bytes(kit);
        for (const auto& target : kit.targets) {
            held += sizeof(target) + target.size();
        }
    }
    return held;
}

// Runs one reader on its own copy of the reply; returns what it made the
// client hold, 0 when it refused the reply.
std::size_t run(const std::uint8_t* data,
                std::size_t size,
                const std::function<std::size_t(ipc_tools::Message&)>& reader) {
    auto reply = received_reply(data, size);
    if (!reply) {
        return 0;
    }
    try {
        return reader(*reply);
    } catch (const ipc_tools::InvalidResponse&) {
        return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::function<std::size_t(ipc_tools::Message&)> readers[] = {
            [](ipc_tools::Message& reply) { return held_bytes(proxy::read_barcode_kits(reply)); },
            [](ipc_tools::Message& reply) { return held_bytes(proxy::read_lamp_kits(reply)); },
            [](ipc_tools::Message& reply) {
                return proxy::read_server_internal_state(reply).size();
            },
            [](ipc_tools::Message& reply) {
                std::string help;
                std::string version;
                proxy::read_minimap_help_and_version(reply, help, version);
                return help.size() + version.size();
            },
            [](ipc_tools::Message& reply) {
                const auto statistics = proxy::read_server_statistics(reply);
                return sizeof(statistics) +
                        statistics.client_statistics.size() * sizeof(proxy::ClientStatisticsRecord);
            },
    };
    for (const auto& reader : readers) {
        if (run(data, size, reader) > held_floor + held_per_received_byte * size) {
            std::abort();  // the client would hold far more than it received
        }
    }
    return 0;
}
