#pragma once

// The system reports a missing map key and an index past a vector with texts
// of its own rather than the standard library's (callers and the Python
// layer match on them), so lookups that can fail go through these helpers.

#include <cstddef>
#include <stdexcept>

namespace quarn::system_errors {

inline constexpr const char* k_invalid_map_key = "invalid map<K, T> key";
inline constexpr const char* k_invalid_vector_subscript = "invalid vector subscript";

/// Throws std::out_of_range "invalid map<K, T> key".
[[noreturn]] inline void throw_invalid_map_key() {
    throw std::out_of_range(k_invalid_map_key);
}

/// Throws std::out_of_range "invalid vector subscript".
[[noreturn]] inline void throw_invalid_vector_subscript() {
    throw std::out_of_range(k_invalid_vector_subscript);
}

/// The value under key in an associative container (std::map, std::unordered_map
/// and the like); throws std::out_of_range "invalid map<K, T> key" when absent.
template <typename Map, typename Key>
decltype(auto) map_at(Map& map, const Key& key) {
    auto it = map.find(key);
    if (it == map.end()) {
        throw_invalid_map_key();
    }
    return (it->second);
}

/// The element at index of a random-access container; throws std::out_of_range
/// "invalid vector subscript" when index is past the end.
template <typename Vector>
decltype(auto) vector_at(Vector& vector, std::size_t index) {
    if (index >= vector.size()) {
        throw_invalid_vector_subscript();
    }
    return (vector[index]);
}

}  // namespace quarn::system_errors
