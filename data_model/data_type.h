#pragma once

// Element type codes shared by data views, data tables and the Python
// conversion. The numbers are part of the row layout and of the Python
// module's dispatch, so they never change.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn::data_wrappers {

class DataTable;

enum DataType : int {
    dt_int8 = 0,
    dt_int16 = 1,
    dt_int32 = 2,
    dt_int64 = 3,
    dt_uint8 = 4,
    dt_uint16 = 5,
    dt_uint32 = 6,
    dt_uint64 = 7,
    dt_float = 8,
    dt_double = 9,
    dt_fixed_string = 10,  ///< fixed-width text field of a table; width given per field
    dt_string = 11,        ///< a std::string viewed as a whole
    dt_data_table = 12,    ///< a DataTable viewed as rows
    dt_none = 13,          ///< an empty or reset view
};

/// Bytes of one element for the numeric codes 0 to 9; 0 for every other code,
/// whose element size depends on the viewed object.
constexpr std::size_t data_type_size(DataType type) noexcept {
    switch (type) {
        case dt_int8:
        case dt_uint8: return 1;
        case dt_int16:
        case dt_uint16: return 2;
        case dt_int32:
        case dt_uint32:
        case dt_float: return 4;
        case dt_int64:
        case dt_uint64:
        case dt_double: return 8;
        default: return 0;
    }
}

/// The type code of a C++ element type; char counts as int8.
template <typename T>
struct DataTypeOf;

template <>
struct DataTypeOf<char> {
    static constexpr DataType value = dt_int8;
};
template <>
struct DataTypeOf<std::int8_t> {
    static constexpr DataType value = dt_int8;
};
template <>
struct DataTypeOf<std::int16_t> {
    static constexpr DataType value = dt_int16;
};
template <>
struct DataTypeOf<std::int32_t> {
    static constexpr DataType value = dt_int32;
};
template <>
struct DataTypeOf<std::int64_t> {
    static constexpr DataType value = dt_int64;
};
template <>
struct DataTypeOf<std::uint8_t> {
    static constexpr DataType value = dt_uint8;
};
template <>
struct DataTypeOf<std::uint16_t> {
    static constexpr DataType value = dt_uint16;
};
template <>
struct DataTypeOf<std::uint32_t> {
    static constexpr DataType value = dt_uint32;
};
template <>
struct DataTypeOf<std::uint64_t> {
    static constexpr DataType value = dt_uint64;
};
template <>
struct DataTypeOf<float> {
    static constexpr DataType value = dt_float;
};
template <>
struct DataTypeOf<double> {
    static constexpr DataType value = dt_double;
};
template <>
struct DataTypeOf<std::string> {
    static constexpr DataType value = dt_string;
};
template <>
struct DataTypeOf<DataTable> {
    static constexpr DataType value = dt_data_table;
};

template <typename T>
inline constexpr DataType data_type_of = DataTypeOf<T>::value;

}  // namespace quarn::data_wrappers
