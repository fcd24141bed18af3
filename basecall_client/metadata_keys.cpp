/*
 * Expands the key table into the definitions metadata_keys.h declares: a key-text function and
 * setters for each key, in the parameter form its table macro names, then the lookup helpers.
 * get_required finds a value only under its exact type and is instantiated for the twelve types
 * value_type_name names.
 */
#include "basecall_client/metadata_keys.h"

#include "basecall_client/staged_metadata.h"
#include "common/utils/lasting_text.h"
#include "data_model/metadata.h"

#include <stdexcept>
#include <utility>

namespace basecall_service::metadata_keys {

// Each key text is built once and shared; setters store the value with the
// key's one type from the table. The texts are never destroyed: the engine of
// a client that is never destroyed (one a Python daemon thread held when the
// interpreter ended) goes on decoding reads while the process runs its
// static destructors.
#define PLOVAN_DEFINE_KEY_NAME(name) PLOVAN_LASTING_TEXT(name, #name)
// The setters of one parameter form, for a read's metadata and for the
// decoder's staged values alike.
#define PLOVAN_DEFINE_SETTERS(name, parameter, passed)           \
    void set_##name(Metadata& metadata, parameter value) {       \
        metadata.set(name(), passed);                            \
    }                                                            \
    void set_##name(StagedMetadata& metadata, parameter value) { \
        metadata.set(name(), passed);                            \
    }
// Scalar setters take const type&, so the argument is converted to the table type before set sees
// it: set_channel(metadata, 3) passes the int 3 as a std::int32_t.
#define PLOVAN_DEFINE_SCALAR_KEY(name, type) \
    PLOVAN_DEFINE_KEY_NAME(name)             \
    PLOVAN_DEFINE_SETTERS(name, const type&, value)
#define PLOVAN_DEFINE_STRING_KEY(name) \
    PLOVAN_DEFINE_KEY_NAME(name)       \
    PLOVAN_DEFINE_SETTERS(name, std::string&&, std::move(value))
#define PLOVAN_DEFINE_COPIED_STRING_KEY(name) \
    PLOVAN_DEFINE_KEY_NAME(name)              \
    PLOVAN_DEFINE_SETTERS(name, const std::string&, value)
// Expanding SETTERS twice yields an rvalue overload and a const-lvalue overload for each target,
// so a named string binds to the copying one and a temporary to the moving one.
#define PLOVAN_DEFINE_BOTH_STRING_KEY(name)                      \
    PLOVAN_DEFINE_KEY_NAME(name)                                 \
    PLOVAN_DEFINE_SETTERS(name, std::string&&, std::move(value)) \
    PLOVAN_DEFINE_SETTERS(name, const std::string&, value)

// The four arguments must stay in the table macro's order SCALAR, STRING, COPIED_STRING,
// BOTH_STRING; swapping two would give keys the wrong setter form.
PLOVAN_READ_METADATA_KEYS(PLOVAN_DEFINE_SCALAR_KEY,
                          PLOVAN_DEFINE_STRING_KEY,
                          PLOVAN_DEFINE_COPIED_STRING_KEY,
                          PLOVAN_DEFINE_BOTH_STRING_KEY)

std::string key_not_found_text(const std::string& key) {
    return "Key '" + key + "' not found.";
}

const char* value_type_name(const std::type_info& type) {
    // Compared by value with type_info's operator==, since the standard does not promise one
    // type_info object per type.
    static const std::pair<const std::type_info*, const char*> names[] = {
            {&typeid(std::int8_t), "int8"},   {&typeid(std::uint8_t), "uint8"},
            {&typeid(std::int16_t), "int16"}, {&typeid(std::uint16_t), "uint16"},
            {&typeid(std::int32_t), "int32"}, {&typeid(std::uint32_t), "uint32"},
            {&typeid(std::int64_t), "int64"}, {&typeid(std::uint64_t), "uint64"},
            {&typeid(float), "float"},        {&typeid(double), "double"},
            {&typeid(bool), "bool"},          {&typeid(std::string), "string"},
    };
    for (const auto& [known, name] : names) {
        if (*known == type) {
            return name;
        }
    }
    return nullptr;
}

template <typename T>
const T& get_required(const Metadata& metadata, const std::string& key) {
    const T* value = nullptr;
    // A false return and a null pointer are treated alike, so an absent key and one stored with
    // another type both throw.
    if (!metadata.get(key, value) || value == nullptr) {
        throw std::out_of_range(key_not_found_text(key));
    }
    return *value;
}

// The template body lives only in this file, so these instantiations are the only T a caller in
// another file can link against.
template const std::int8_t& get_required<std::int8_t>(const Metadata&, const std::string&);
template const std::uint8_t& get_required<std::uint8_t>(const Metadata&, const std::string&);
template const std::int16_t& get_required<std::int16_t>(const Metadata&, const std::string&);
template const std::uint16_t& get_required<std::uint16_t>(const Metadata&, const std::string&);
template const std::int32_t& get_required<std::int32_t>(const Metadata&, const std::string&);
template const std::uint32_t& get_required<std::uint32_t>(const Metadata&, const std::string&);
template const std::int64_t& get_required<std::int64_t>(const Metadata&, const std::string&);
template const std::uint64_t& get_required<std::uint64_t>(const Metadata&, const std::string&);
template const float& get_required<float>(const Metadata&, const std::string&);
template const double& get_required<double>(const Metadata&, const std::string&);
template const bool& get_required<bool>(const Metadata&, const std::string&);
template const std::string& get_required<std::string>(const Metadata&, const std::string&);

std::uint64_t get_duration(const Metadata& metadata) {
    return get_required<std::uint64_t>(metadata, duration());
}

// Presence alone, so has_duration can be true while get_duration throws for a duration stored with
// a type other than uint64.
bool has_duration(const Metadata& metadata) {
    return metadata.has(duration());
}

}  // namespace basecall_service::metadata_keys
