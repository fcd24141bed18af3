/*
 * Implements the barcode and LAMP kit definitions as cheap handles on one immutable record that
 * every copy shares. generate_barcode_name checks the indices against the kit's ranges and formats
 * each number through format_barcode_number. For dual kits it joins the outer and inner names with
 * join_dual_barcode_name. A kit whose range is negative or reversed has no numbered barcodes and
 * gives back its pattern unchanged.
 */
#include "client_api/src/barcode_names.h"
#include "plovan/server_query.h"

#include <stdexcept>
#include <utility>

namespace plovan::server_query {

namespace {

// "<label> index <n> out of range [<first> .. <last>]"
std::out_of_range index_out_of_range(const char* label, int index, int first, int last) {
    // For example ("get_barcode", 97, 1, 96) gives "get_barcode index 97 out of range [1 .. 96]".
    return std::out_of_range(std::string(label) + " index " + std::to_string(index) +
                             " out of range [" + std::to_string(first) + " .. " +
                             std::to_string(last) + "]");
}

}  // namespace

// The fields are fixed at construction. The record is held as const, so every copy reads the same
// values.
class BarcodeKitDefinition::KitDefinitionImpl {
public:
    std::string kit_name;
    int first_index;
    int last_index;
    int first_inner_index;
    int last_inner_index;
    bool is_dual;
    bool is_both_ends;
    bool has_variant_12a;
    std::string name_pattern;
};

class LampKitDefinition::LampKitDefinitionImpl {
public:
    std::string kit_name;
    int first_index;
    int last_index;
    std::string name_pattern;
    std::vector<std::string> targets;
};

// make_shared: the record and its shared count are one allocation.
BarcodeKitDefinition::BarcodeKitDefinition(std::string kit_name,
                                           int first_index,
                                           int last_index,
                                           int first_inner_index,
                                           int last_inner_index,
                                           bool is_dual,
                                           bool is_both_ends,
                                           bool has_variant_12a,
                                           std::string name_pattern)
        : m_impl(std::make_shared<const KitDefinitionImpl>(KitDefinitionImpl{
                  std::move(kit_name), first_index, last_index, first_inner_index, last_inner_index,
                  is_dual, is_both_ends, has_variant_12a, std::move(name_pattern)})) {}

// Copies share the record. A moved-from definition holds none, so its accessors must not be called
// until it is assigned again.
BarcodeKitDefinition::BarcodeKitDefinition(const BarcodeKitDefinition& other) = default;
BarcodeKitDefinition::BarcodeKitDefinition(BarcodeKitDefinition&& other) noexcept = default;
BarcodeKitDefinition& BarcodeKitDefinition::operator=(const BarcodeKitDefinition& other) = default;
BarcodeKitDefinition& BarcodeKitDefinition::operator=(BarcodeKitDefinition&& other) noexcept =
        default;
BarcodeKitDefinition::~BarcodeKitDefinition() = default;

// Each accessor returns a copy of the record's value; kit_name copies the string.
std::string BarcodeKitDefinition::kit_name() const {
    return m_impl->kit_name;
}
int BarcodeKitDefinition::first_index() const {
    return m_impl->first_index;
}
int BarcodeKitDefinition::last_index() const {
    return m_impl->last_index;
}
int BarcodeKitDefinition::first_inner_index() const {
    return m_impl->first_inner_index;
}
int BarcodeKitDefinition::last_inner_index() const {
    return m_impl->last_inner_index;
}
bool BarcodeKitDefinition::is_dual() const {
    return m_impl->is_dual;
}
bool BarcodeKitDefinition::is_both_ends() const {
    return m_impl->is_both_ends;
}

namespace {

// Checks only the outer index; the message names it get_barcode.
std::string single_name(const BarcodeKitDefinition::KitDefinitionImpl& kit, int index) {
    if (index < kit.first_index || index > kit.last_index) {
        throw index_out_of_range("get_barcode", index, kit.first_index, kit.last_index);
    }
    return format_barcode_number(kit.name_pattern, index, kit.has_variant_12a);
}

}  // namespace

std::string BarcodeKitDefinition::generate_barcode_name(int outer_index, int inner_index) const {
    const KitDefinitionImpl& kit = *m_impl;
    // With first_index -1, or with first 5 and last 2, the pattern is returned as the name and
    // neither index is checked.
    if (kit.first_index < 0 || kit.last_index < kit.first_index) {
        return kit.name_pattern;
    }
    // Single kits ignore inner_index.
    if (!kit.is_dual) {
        return single_name(kit, outer_index);
    }
    // The inner index is checked first, so when both indices are out of range the inner one is
    // reported.
    if (inner_index < kit.first_inner_index || inner_index > kit.last_inner_index) {
        throw index_out_of_range("get_inner_barcode", inner_index, kit.first_inner_index,
                                 kit.last_inner_index);
    }
    // Both numbers go through the same pattern: with "barcode%02i", outer 5 and inner 3 end as
    // "barcode_external05_internal03".
    const std::string inner_name =
            format_barcode_number(kit.name_pattern, inner_index, kit.has_variant_12a);
    return join_dual_barcode_name(single_name(kit, outer_index), inner_name);
}

LampKitDefinition::LampKitDefinition(std::string kit_name,
                                     int first_index,
                                     int last_index,
                                     std::string name_pattern,
                                     std::vector<std::string> targets)
        : m_impl(std::make_shared<const LampKitDefinitionImpl>(
                  LampKitDefinitionImpl{std::move(kit_name), first_index, last_index,
                                        std::move(name_pattern), std::move(targets)})) {}

LampKitDefinition::LampKitDefinition(const LampKitDefinition& other) = default;
LampKitDefinition::LampKitDefinition(LampKitDefinition&& other) noexcept = default;
LampKitDefinition& LampKitDefinition::operator=(const LampKitDefinition& other) = default;
LampKitDefinition& LampKitDefinition::operator=(LampKitDefinition&& other) noexcept = default;
LampKitDefinition::~LampKitDefinition() = default;

std::string LampKitDefinition::kit_name() const {
    return m_impl->kit_name;
}
int LampKitDefinition::first_index() const {
    return m_impl->first_index;
}
int LampKitDefinition::last_index() const {
    return m_impl->last_index;
}
// The reference points into the shared record and stays valid while any definition sharing it
// lives.
const std::vector<std::string>& LampKitDefinition::targets() const {
    return m_impl->targets;
}

// Follows the same range rules as the single barcode kit, but with no 12a variant. The targets
// play no part in the name.
std::string LampKitDefinition::generate_barcode_name(int index) const {
    const LampKitDefinitionImpl& kit = *m_impl;
    if (kit.first_index < 0 || kit.last_index < kit.first_index) {
        return kit.name_pattern;
    }
    if (index < kit.first_index || index > kit.last_index) {
        throw index_out_of_range("get_barcode", index, kit.first_index, kit.last_index);
    }
    return format_barcode_number(kit.name_pattern, index, false);
}

}  // namespace plovan::server_query
