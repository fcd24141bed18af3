#pragma once

// Display text of numbers and metadata values, as a read hands them to
// callers that ask for any key by name. Unlike Metadata::to_string it never
// fails on a missing key or an unknown type, spells booleans out and has
// texts of its own for NaN and infinities.

#include "data_model/metadata.h"
#include "plovan/export.h"

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

namespace common {

class PLOVAN_DATA_MODEL_API ValueFormatter {
public:
    ValueFormatter() = default;
    ValueFormatter(const ValueFormatter&) = default;
    ValueFormatter& operator=(const ValueFormatter&) = default;
    virtual ~ValueFormatter() = default;

    /// A special value whose text is set gives that text; otherwise "%f" text
    /// when precision is negative, else stream text at that precision (fixed
    /// notation when fixed is set).
    std::string format(double value) const {
        if (!m_nan_text.empty() && std::isnan(value)) {
            return m_nan_text;
        }
        if (value > 0 && !m_positive_infinity_text.empty() && std::isinf(value)) {
            return m_positive_infinity_text;
        }
        if (value < 0 && !m_negative_infinity_text.empty() && std::isinf(value)) {
            return m_negative_infinity_text;
        }
        if (m_precision < 0) {
            return std::to_string(value);
        }
        std::ostringstream stream;
        stream << std::setprecision(m_precision);
        if (m_fixed) {
            stream << std::fixed;
        }
        stream << value;
        return stream.str();
    }

    int precision() const noexcept { return m_precision; }
    void set_precision(int precision) noexcept { m_precision = precision; }
    bool fixed() const noexcept { return m_fixed; }
    void set_fixed(bool fixed) noexcept { m_fixed = fixed; }

    const std::string& nan_text() const noexcept { return m_nan_text; }
    void set_nan_text(std::string text) { m_nan_text = std::move(text); }
    const std::string& positive_infinity_text() const noexcept { return m_positive_infinity_text; }
    void set_positive_infinity_text(std::string text) {
        m_positive_infinity_text = std::move(text);
    }
    const std::string& negative_infinity_text() const noexcept { return m_negative_infinity_text; }
    void set_negative_infinity_text(std::string text) {
        m_negative_infinity_text = std::move(text);
    }
    const std::string& empty_string_text() const noexcept { return m_empty_string_text; }
    void set_empty_string_text(std::string text) { m_empty_string_text = std::move(text); }
    const std::string& true_text() const noexcept { return m_true_text; }
    void set_true_text(std::string text) { m_true_text = std::move(text); }
    const std::string& false_text() const noexcept { return m_false_text; }
    void set_false_text(std::string text) { m_false_text = std::move(text); }

private:
    int m_precision = -1;
    std::string m_nan_text = "0";
    std::string m_positive_infinity_text = "0";
    std::string m_negative_infinity_text = "0";
    std::string m_empty_string_text;
    std::string m_true_text = "TRUE";
    std::string m_false_text = "FALSE";
    bool m_fixed = false;
};

namespace detail {

template <typename T>
const T& metadata_value(const quarn::data_wrappers::Metadata& metadata, const std::string& key) {
    const T* value = nullptr;
    if (!metadata.get(key, value)) {
        throw std::out_of_range("Could not find key '" + key + "' in map.");
    }
    return *value;
}

}  // namespace detail

/// The display text of the value under key, rendered with a default
/// ValueFormatter: empty for an absent key, "TRUE"/"FALSE" for booleans,
/// "unsupported_type" for a type outside the twelve known ones.
inline std::string format_metadata_value(const quarn::data_wrappers::Metadata& metadata,
                                         const std::string& key) {
    using detail::metadata_value;
    if (!metadata.has(key)) {
        return {};
    }
    const ValueFormatter formatter;
    const std::type_info& type = metadata.type_of(key);
    if (type == typeid(std::string)) {
        const auto& text = metadata_value<std::string>(metadata, key);
        return text.empty() ? formatter.empty_string_text() : text;
    }
    if (type == typeid(float)) {
        // Widening keeps NaN and the infinities, so a float takes the same
        // special texts and "%f" form as a double.
        return formatter.format(static_cast<double>(metadata_value<float>(metadata, key)));
    }
    if (type == typeid(double)) {
        return formatter.format(metadata_value<double>(metadata, key));
    }
    if (type == typeid(bool)) {
        return metadata_value<bool>(metadata, key) ? formatter.true_text() : formatter.false_text();
    }
    if (type == typeid(std::int8_t)) {
        return std::to_string(static_cast<int>(metadata_value<std::int8_t>(metadata, key)));
    }
    if (type == typeid(std::int16_t)) {
        return std::to_string(static_cast<int>(metadata_value<std::int16_t>(metadata, key)));
    }
    if (type == typeid(std::int32_t)) {
        return std::to_string(metadata_value<std::int32_t>(metadata, key));
    }
    if (type == typeid(std::uint8_t)) {
        return std::to_string(static_cast<int>(metadata_value<std::uint8_t>(metadata, key)));
    }
    if (type == typeid(std::uint16_t)) {
        return std::to_string(static_cast<int>(metadata_value<std::uint16_t>(metadata, key)));
    }
    if (type == typeid(std::uint32_t)) {
        return std::to_string(metadata_value<std::uint32_t>(metadata, key));
    }
    if (type == typeid(std::int64_t)) {
        return std::to_string(metadata_value<std::int64_t>(metadata, key));
    }
    if (type == typeid(std::uint64_t)) {
        return std::to_string(metadata_value<std::uint64_t>(metadata, key));
    }
    return "unsupported_type";
}

}  // namespace common
