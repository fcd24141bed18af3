#pragma once

// A table of fixed-layout rows of named, typed fields in one zeroed byte
// buffer. The row layout is an external contract (the Python module maps it
// onto a record type byte for byte), so the alignment rules below are fixed:
// text fields align to 4 and carry one terminating byte, other fields align
// to their own size, and the row size is rounded up to 8 only at allocate().

#include "data_model/array_views.h"
#include "data_model/data_type.h"
#include "data_model/system_errors.h"
#include "plovan/export.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quarn::data_wrappers {

class PLOVAN_DATA_MODEL_API DataTable {
public:
    /// One column of the row layout.
    struct Field {
        std::string m_name;
        DataType m_type;
        std::size_t
                m_size;  ///< bytes of one value; for a text field its width without the terminator
        std::size_t m_offset;  ///< byte offset inside a row
    };

    DataTable() = default;
    DataTable(const DataTable&) = default;
    DataTable& operator=(const DataTable&) = default;
    /// A moved-from table may only be destroyed or assigned afresh.
    DataTable(DataTable&&) noexcept = default;
    DataTable& operator=(DataTable&&) noexcept = default;
    ~DataTable() = default;

    void swap(DataTable& other) noexcept {
        m_buffer.swap(other.m_buffer);
        m_fields.swap(other.m_fields);
        m_name_index.swap(other.m_name_index);
        std::swap(m_row_size, other.m_row_size);
        std::swap(m_rows, other.m_rows);
    }

    /// Appends a field of type (codes 0 to 10) and size bytes (0: the type's
    /// own size; a text field needs an explicit width). A name added again
    /// refers to the newer field from then on; the older one keeps its bytes.
    /// Throws std::runtime_error, leaving the table unchanged, for a code
    /// above 10, a text field without width, or a size that differs from a
    /// numeric type's size. Fields are added before allocate().
    void add_field(const std::string& name, DataType type, std::size_t size = 0) {
        if (static_cast<unsigned>(type) > static_cast<unsigned>(dt_fixed_string)) {
            throw std::runtime_error("Invalid data type for data table field.");
        }
        const std::size_t type_size = data_type_size(type);
        if (size == 0) {
            if (type_size == 0) {
                throw std::runtime_error("Must specify a size for string fields.");
            }
            size = type_size;
        } else if (type_size != 0 && size != type_size) {
            throw std::runtime_error("Specified type size does not match actual type size.");
        }
        const bool is_text = type == dt_fixed_string;
        const std::size_t alignment = is_text ? 4 : size;
        const std::size_t offset = round_up(m_row_size, alignment);
        m_fields.push_back(Field{name, type, size, offset});
        m_row_size = offset + size + (is_text ? 1 : 0);
        m_name_index[name] = m_fields.size() - 1;
    }

    /// The row count; set by the table's owner after the last field and
    /// before allocate().
    void set_rows(std::size_t rows) noexcept { m_rows = rows; }
    std::size_t rows() const noexcept { return m_rows; }

    /// Rounds the row size up to a multiple of 8 and makes a zeroed buffer of
    /// rows * row size bytes.
    void allocate() {
        m_row_size = round_up(m_row_size, 8);
        m_buffer.clear();
        m_buffer.resize(m_rows * m_row_size, 0);
    }

    /// The column of the named field across all rows, stride in elements of
    /// T. Valid once the table is allocated; a table without rows gives an
    /// empty view.
    /// Throws std::out_of_range "invalid map<K, T> key" for an unknown name,
    /// std::runtime_error "VecView type not compatible with field type." when
    /// the field's size is not sizeof(T), "Cannot view nullptr with size > 0"
    /// when rows are set but the buffer was never allocated, and
    /// std::runtime_error when the buffer no longer covers rows * row size
    /// (rows or fields changed after allocate()).
    template <typename T>
    VecView<T> field_view(const std::string& name) {
        const Field& field = checked_field(name, sizeof(T));
        // The buffer is this table's own; only the const lookup is shared.
        auto* start = const_cast<std::uint8_t*>(column_start(field));
        return VecView<T>(reinterpret_cast<T*>(start), m_rows, m_row_size / sizeof(T));
    }

    template <typename T>
    VecView<const T> field_view(const std::string& name) const {
        const Field& field = checked_field(name, sizeof(T));
        return VecView<const T>(reinterpret_cast<const T*>(column_start(field)), m_rows,
                                m_row_size / sizeof(T));
    }

    /// Byte offset of the named field inside a row; throws std::out_of_range
    /// "invalid map<K, T> key" for an unknown name.
    std::size_t field_offset(const std::string& name) const { return field(name).m_offset; }

    /// Distance from one row's value of the field to the next: in bytes (the
    /// row size) for a text field, in elements of the field's size otherwise.
    /// Throws std::out_of_range "invalid map<K, T> key" for an unknown name.
    std::size_t field_stride(const std::string& name) const {
        const Field& found = field(name);
        return found.m_type == dt_fixed_string ? m_row_size : m_row_size / found.m_size;
    }

    /// The named field (the newest of that name); throws std::out_of_range
    /// "invalid map<K, T> key" for an unknown name.
    const Field& field(const std::string& name) const {
        return system_errors::vector_at(m_fields, system_errors::map_at(m_name_index, name));
    }

    std::uint8_t* data() noexcept { return m_buffer.data(); }
    const std::uint8_t* data() const noexcept { return m_buffer.data(); }
    std::size_t buffer_size() const noexcept { return m_buffer.size(); }
    const std::vector<Field>& fields() const noexcept { return m_fields; }
    std::size_t row_size() const noexcept { return m_row_size; }

private:
    static std::size_t round_up(std::size_t value, std::size_t multiple) noexcept {
        const std::size_t remainder = value % multiple;
        return remainder == 0 ? value : value + (multiple - remainder);
    }

    const Field& checked_field(const std::string& name, std::size_t element_size) const {
        const Field& found = field(name);
        if (found.m_size != element_size) {
            throw std::runtime_error("VecView type not compatible with field type.");
        }
        return found;
    }

    // Start of the field's column in row 0; null when nothing was allocated, so
    // that the view refuses rows it has no storage for.
    const std::uint8_t* column_start(const Field& field) const {
        if (m_buffer.empty()) {
            return nullptr;
        }
        if (m_buffer.size() < m_rows * m_row_size) {
            throw std::runtime_error(
                    "Table buffer does not cover its rows; allocate after setting rows and "
                    "fields.");
        }
        return m_buffer.data() + field.m_offset;
    }

    std::vector<std::uint8_t> m_buffer;
    std::vector<Field> m_fields;
    std::map<std::string, std::size_t> m_name_index;
    std::size_t m_row_size = 0;
    std::size_t m_rows = 0;
};

}  // namespace quarn::data_wrappers
