#pragma once

// String-keyed bag of typed values: a read's metadata, a view's attributes,
// client parameters and configuration details. A value keeps the exact type
// it was stored with; typed reads never convert.

#include "plovan/export.h"

#include <boost/any.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace quarn::data_wrappers {

namespace detail {

// C strings are stored as std::string: a stored const char* would dangle
// with the caller's buffer and every string reader would see a missing key.
template <typename T>
struct MetadataStoredType {
    using type = T;
};
template <>
struct MetadataStoredType<const char*> {
    using type = std::string;
};
template <>
struct MetadataStoredType<char*> {
    using type = std::string;
};

}  // namespace detail

class PLOVAN_DATA_MODEL_API Metadata {
public:
    using Map = std::map<std::string, boost::any>;
    using KeysAndTypes = std::list<std::pair<std::string, const std::type_info*>>;

    /// An empty map. The map is always allocated: no operation leaves a
    /// Metadata without one.
    Metadata() : m_map(std::make_unique<Map>()) {}

    Metadata(const Metadata& other) : m_map(std::make_unique<Map>(*other.m_map)) {}

    /// Takes the other's entries; the other is left empty (not without a map).
    /// May throw std::bad_alloc, like construction.
    Metadata(Metadata&& other) : Metadata() { swap(other); }

    /// Strong guarantee: the copy is complete before the previous map is released.
    Metadata& operator=(const Metadata& other) {
        if (this != &other) {
            auto copy = std::make_unique<Map>(*other.m_map);
            m_map.swap(copy);
        }
        return *this;
    }

    /// Takes the other's entries and releases this one's; the other is left empty.
    Metadata& operator=(Metadata&& other) noexcept {
        if (this != &other) {
            swap(other);
            other.clear();
        }
        return *this;
    }

    ~Metadata() = default;

    /// Exchanges the two maps; this is how a Metadata is moved inside views
    /// and read holders.
    void swap(Metadata& other) noexcept { m_map.swap(other.m_map); }

    /// Stores value under key with the value's decayed type (C strings as
    /// std::string), replacing any previous value of any type. An rvalue is
    /// moved in.
    template <typename T>
    void set(const std::string& key, T&& value) {
        using Stored = typename detail::MetadataStoredType<std::decay_t<T>>::type;
        boost::any stored{Stored(std::forward<T>(value))};
        (*m_map)[key].swap(stored);
    }

    /// Exact-type lookup. Absent key: returns false and leaves value untouched.
    /// Present with exactly type T: points value at the stored value (valid
    /// until the entry is replaced or removed) and returns true. Present with
    /// another type or empty: sets value to null and returns false.
    template <typename T>
    bool get(const std::string& key, const T*& value) const noexcept {
        auto it = m_map->find(key);
        if (it == m_map->end()) {
            return false;
        }
        value = boost::any_cast<T>(&it->second);
        return value != nullptr;
    }

    bool has(const std::string& key) const noexcept { return m_map->find(key) != m_map->end(); }

    /// The stored value's type; typeid(void) for an absent key or an empty value.
    const std::type_info& type_of(const std::string& key) const noexcept {
        auto it = m_map->find(key);
        return it == m_map->end() ? typeid(void) : it->second.type();
    }

    /// Every key with its stored type, in key order.
    KeysAndTypes keys_and_types() const {
        KeysAndTypes result;
        for (const auto& [key, value] : *m_map) {
            result.emplace_back(key, &value.type());
        }
        return result;
    }

    /// Copies every entry of other over this one's; keys only here stay.
    /// On an allocation failure some entries may already have been applied.
    void merge(const Metadata& other) {
        for (const auto& [key, value] : *other.m_map) {
            (*m_map)[key] = value;
        }
    }

    /// Moves every entry of other over this one's, keys only here staying,
    /// and leaves other empty: the entries change maps without being copied.
    void merge(Metadata&& other) noexcept {
        // Takes over the entries whose keys are new here; those left in
        // other replace the values under keys already here.
        m_map->merge(*other.m_map);
        for (auto& [key, value] : *other.m_map) {
            m_map->find(key)->second.swap(value);
        }
        other.clear();
    }

    void clear() noexcept { m_map->clear(); }

    /// The value as text: strings as they are, bool as 1 or 0, integers in
    /// decimal (8- and 16-bit ones widened so that they print as numbers),
    /// float and double in "%f" form.
    /// Throws std::out_of_range "Key '<key>' not found." for an absent key and
    /// std::runtime_error for a type outside the twelve known ones.
    std::string to_string(const std::string& key) const {
        auto it = m_map->find(key);
        if (it == m_map->end()) {
            throw std::out_of_range("Key '" + key + "' not found.");
        }
        const boost::any& value = it->second;
        if (auto* text = boost::any_cast<std::string>(&value)) {
            return *text;
        }
        if (auto* flag = boost::any_cast<bool>(&value)) {
            return std::to_string(static_cast<int>(*flag));
        }
        if (auto* number = boost::any_cast<std::int8_t>(&value)) {
            return std::to_string(static_cast<int>(*number));
        }
        if (auto* number = boost::any_cast<std::int16_t>(&value)) {
            return std::to_string(static_cast<int>(*number));
        }
        if (auto* number = boost::any_cast<std::int32_t>(&value)) {
            return std::to_string(*number);
        }
        if (auto* number = boost::any_cast<std::uint8_t>(&value)) {
            return std::to_string(static_cast<int>(*number));
        }
        if (auto* number = boost::any_cast<std::uint16_t>(&value)) {
            return std::to_string(static_cast<int>(*number));
        }
        if (auto* number = boost::any_cast<std::uint32_t>(&value)) {
            return std::to_string(*number);
        }
        if (auto* number = boost::any_cast<std::int64_t>(&value)) {
            return std::to_string(*number);
        }
        if (auto* number = boost::any_cast<std::uint64_t>(&value)) {
            return std::to_string(*number);
        }
        if (auto* number = boost::any_cast<float>(&value)) {
            return std::to_string(static_cast<double>(*number));
        }
        if (auto* number = boost::any_cast<double>(&value)) {
            return std::to_string(*number);
        }
        throw std::runtime_error("Unsupported type for conversion to string.");
    }

private:
    std::unique_ptr<Map> m_map;
};

inline void swap(Metadata& a, Metadata& b) noexcept {
    a.swap(b);
}

}  // namespace quarn::data_wrappers
