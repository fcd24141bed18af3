#pragma once
// Read metadata vocabulary: the key names and the one value type of each key.
//
// set_<key>(metadata, value) stores the value under the key with the key's
// fixed type, replacing any earlier value; the same setter stages it in a
// StagedMetadata (staged_metadata.h) for a read being decoded. Scalars are
// copied; most strings are moved in; strand_id and base_mod_context are
// copied from a const string; base_mod_alphabet, base_mod_long_names,
// alignment_sam_record and alignment_bed_lines take either.
//
// <key>() returns the key text, for readers that must not repeat literals.
//
// The full list with types is in metadata_key_table.h.

#include <cstdint>
#include <string>
#include <typeinfo>

#include "basecall_client/metadata_key_table.h"

namespace quarn::data_wrappers {
class Metadata;
}
namespace basecall_service {
class StagedMetadata;
}

namespace basecall_service::metadata_keys {

using quarn::data_wrappers::Metadata;

#define PLOVAN_DECLARE_SCALAR_KEY(name, type)               \
    const std::string& name();                              \
    void set_##name(Metadata& metadata, const type& value); \
    void set_##name(StagedMetadata& metadata, const type& value);
#define PLOVAN_DECLARE_STRING_KEY(name)                       \
    const std::string& name();                                \
    void set_##name(Metadata& metadata, std::string&& value); \
    void set_##name(StagedMetadata& metadata, std::string&& value);
#define PLOVAN_DECLARE_COPIED_STRING_KEY(name)                     \
    const std::string& name();                                     \
    void set_##name(Metadata& metadata, const std::string& value); \
    void set_##name(StagedMetadata& metadata, const std::string& value);
#define PLOVAN_DECLARE_BOTH_STRING_KEY(name)                        \
    const std::string& name();                                      \
    void set_##name(Metadata& metadata, std::string&& value);       \
    void set_##name(Metadata& metadata, const std::string& value);  \
    void set_##name(StagedMetadata& metadata, std::string&& value); \
    void set_##name(StagedMetadata& metadata, const std::string& value);

PLOVAN_READ_METADATA_KEYS(PLOVAN_DECLARE_SCALAR_KEY,
                          PLOVAN_DECLARE_STRING_KEY,
                          PLOVAN_DECLARE_COPIED_STRING_KEY,
                          PLOVAN_DECLARE_BOTH_STRING_KEY)

#undef PLOVAN_DECLARE_SCALAR_KEY
#undef PLOVAN_DECLARE_STRING_KEY
#undef PLOVAN_DECLARE_COPIED_STRING_KEY
#undef PLOVAN_DECLARE_BOTH_STRING_KEY

// The uint64 "duration". Throws std::out_of_range "Key 'duration' not found."
// when it is absent or stored with another type.
std::uint64_t get_duration(const Metadata& metadata);

// True when "duration" is present, whatever its type.
bool has_duration(const Metadata& metadata);

// The text "Key '" + key + "' not found." that every reader of a required
// key reports, for a key that is missing or of another type.
std::string key_not_found_text(const std::string& key);

// The name of a value type of the vocabulary, as the data types name their
// elements: int8, uint8, int16, uint16, int32, uint32, int64, uint64, float,
// double, bool, string. Null for any other type.
const char* value_type_name(const std::type_info& type);

// Exact-type lookup of a required key: throws std::out_of_range with
// key_not_found_text when the key is absent or holds another type.
template <typename T>
const T& get_required(const Metadata& metadata, const std::string& key);

}  // namespace basecall_service::metadata_keys
