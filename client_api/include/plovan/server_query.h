#pragma once
// One-shot questions to a basecall server that need no connected client,
// and the records that carry their answers.
//
// Every query takes the server address ("host:port", a bare port or
// "ipc://...") and a time-out in milliseconds (the poll time-out of the
// request; an absent server is reported after a few polls), and returns a
// Result: it never throws for server, network or protocol failures. An
// output is written only after its request succeeded (kit lists and client
// statistics are appended to); on failure it keeps what it held. Queries are
// stateless: any number may run at once on any threads.

#include "plovan/export.h"
#include "plovan/types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plovan::server_query {

/// One barcode kit. Copies share one immutable record, so they may be read
/// and copied from several threads. A moved-from definition holds no record
/// and may only be destroyed or assigned to.
class PLOVAN_API BarcodeKitDefinition {
public:
    class KitDefinitionImpl;

    BarcodeKitDefinition(std::string kit_name,
                         int first_index,
                         int last_index,
                         int first_inner_index,
                         int last_inner_index,
                         bool is_dual,
                         bool is_both_ends,
                         bool has_variant_12a,
                         std::string name_pattern);
    BarcodeKitDefinition(const BarcodeKitDefinition& other);
    BarcodeKitDefinition(BarcodeKitDefinition&& other) noexcept;
    BarcodeKitDefinition& operator=(const BarcodeKitDefinition& other);
    BarcodeKitDefinition& operator=(BarcodeKitDefinition&& other) noexcept;
    ~BarcodeKitDefinition();

    std::string kit_name() const;
    int first_index() const;
    int last_index() const;
    int first_inner_index() const;
    int last_inner_index() const;
    bool is_dual() const;
    bool is_both_ends() const;

    /// The name of barcode outer_index (and, for a dual kit, inner_index:
    /// "barcode_externalNN_internalMM" from the last two characters of each
    /// name). A kit without numbered barcodes gives its pattern unchanged.
    /// Throws std::out_of_range for an index outside the kit's range (or a
    /// name too short to join) and std::runtime_error for a pattern that is
    /// not one "%" followed by digits and "i".
    std::string generate_barcode_name(int outer_index, int inner_index) const;

private:
    std::shared_ptr<const KitDefinitionImpl> m_impl;
};

/// One LAMP kit; shared and immutable like BarcodeKitDefinition.
class PLOVAN_API LampKitDefinition {
public:
    class LampKitDefinitionImpl;

    LampKitDefinition(std::string kit_name,
                      int first_index,
                      int last_index,
                      std::string name_pattern,
                      std::vector<std::string> targets);
    LampKitDefinition(const LampKitDefinition& other);
    LampKitDefinition(LampKitDefinition&& other) noexcept;
    LampKitDefinition& operator=(const LampKitDefinition& other);
    LampKitDefinition& operator=(LampKitDefinition&& other) noexcept;
    ~LampKitDefinition();

    std::string kit_name() const;
    int first_index() const;
    int last_index() const;
    const std::vector<std::string>& targets() const;

    /// The name of barcode `index`; throws as BarcodeKitDefinition does.
    std::string generate_barcode_name(int index) const;

private:
    std::shared_ptr<const LampKitDefinitionImpl> m_impl;
};

struct ClientStatistics {
    std::uint32_t input_read_count = 0;
    std::uint32_t output_read_count = 0;
};

/// The server's read counters and one entry per client it knows.
struct ServerStatistics {
    ServerStatistics() = default;
    ServerStatistics(const ServerStatistics& other) = default;
    ServerStatistics(ServerStatistics&& other) noexcept = default;
    ServerStatistics& operator=(const ServerStatistics& other) = default;
    /// Assigning a record to itself changes nothing (a vector moved into
    /// itself is left empty).
    ServerStatistics& operator=(ServerStatistics&& other) noexcept {
        if (this != &other) {
            lifetime_reads_in = other.lifetime_reads_in;
            lifetime_reads_out = other.lifetime_reads_out;
            period_reads_in = other.period_reads_in;
            period_reads_out = other.period_reads_out;
            client_statistics = std::move(other.client_statistics);
        }
        return *this;
    }
    ~ServerStatistics() = default;

    std::uint64_t lifetime_reads_in = 0;
    std::uint64_t lifetime_reads_out = 0;
    std::uint64_t period_reads_in = 0;
    std::uint64_t period_reads_out = 0;
    std::vector<ClientStatistics> client_statistics;
};

/// Appends one definition per kit the server knows, in its order.
PLOVAN_API Result get_barcode_kits(std::vector<BarcodeKitDefinition>& kits,
                                   std::string address,
                                   unsigned timeout_ms);
PLOVAN_API Result get_lamp_kits(std::vector<LampKitDefinition>& kits,
                                std::string address,
                                unsigned timeout_ms);
/// The "ServerInformation" member of the server's internal state, as compact
/// JSON; failed when the state has no such member.
PLOVAN_API Result get_server_information(std::string& information,
                                         std::string address,
                                         unsigned timeout_ms);
/// The server's whole internal state as JSON text.
PLOVAN_API Result get_server_internal_state(std::string& state,
                                            std::string address,
                                            unsigned timeout_ms);
/// The aligner's help text and version. A failure is also logged.
PLOVAN_API Result get_server_minimap_help(std::string& help_text,
                                          std::string& version_text,
                                          std::string address,
                                          unsigned timeout_ms);
/// Assigns the four counters and appends the client entries.
PLOVAN_API Result get_server_statistics(ServerStatistics& statistics,
                                        std::string address,
                                        unsigned timeout_ms);

}  // namespace plovan::server_query
