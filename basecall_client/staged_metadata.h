#pragma once
// The metadata values of a called read, held in the order they were decoded
// until the whole read has been decoded and they are written into the read.
//
// Holding them in a plain list costs no key lookups and no map nodes while
// decoding; writing them into the read then looks each key up once, in the
// read's own map. The result is the same as setting every value on the read
// in the same order: a key staged twice ends with its later value, and a
// staged key replaces the read's value of any type.
//
// Keys are not copied: each must outlive the staging, as the key texts of
// metadata_keys do.

#include "data_model/metadata.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace basecall_service {

class StagedMetadata {
public:
    // The value types of the read keys (metadata_key_table.h).
    using Value =
            std::variant<bool, std::int32_t, std::uint32_t, std::uint64_t, float, std::string>;

    // Holds the value with exactly its own type; a type outside Value does
    // not compile rather than being converted.
    template <typename T>
    void set(const std::string& key, T&& value) {
        using Stored = std::decay_t<T>;
        m_entries.push_back(Entry{&key, Value(std::in_place_type<Stored>, std::forward<T>(value))});
    }

    // Room for `count` values, so that staging a read's keys takes one
    // allocation.
    void reserve(std::size_t count) { m_entries.reserve(count); }

    // Moves every value into the metadata, in the order staged, and leaves
    // the staging empty.
    void apply_to(quarn::data_wrappers::Metadata& metadata);

private:
    struct Entry {
        const std::string* key;
        Value value;
    };
    std::vector<Entry> m_entries;
};

}  // namespace basecall_service
