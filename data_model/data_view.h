#pragma once

// A typed view of one array of a read: a vector of numbers (one or two
// dimensions), a string or a DataTable. A view either looks at storage that
// outlives it or owns that storage through a type-erased holder; copying an
// owning view deep-copies the storage, moving a view leaves the source empty.

#include "data_model/array_views.h"
#include "data_model/data_table.h"
#include "data_model/data_type.h"
#include "data_model/metadata.h"
#include "plovan/export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quarn::data_wrappers {

class PLOVAN_DATA_MODEL_API DataView {
public:
    /// Holds the storage of an owning view.
    class PLOVAN_DATA_MODEL_API OwnerBase {
    public:
        virtual ~OwnerBase() = default;
        /// A new holder with a deep copy of the held object.
        virtual std::unique_ptr<OwnerBase> clone() const = 0;
        /// The held object's first element (vector or table buffer, string characters).
        virtual const void* data() const = 0;

    protected:
        OwnerBase() = default;
        OwnerBase(const OwnerBase&) = default;
        OwnerBase& operator=(const OwnerBase&) = default;
    };

    template <typename T>
    class PLOVAN_DATA_MODEL_API OwnerType final : public OwnerBase {
    public:
        explicit OwnerType(T&& object) : m_object(std::move(object)) {}
        std::unique_ptr<OwnerBase> clone() const override {
            return std::make_unique<OwnerType>(T(m_object));
        }
        const void* data() const override { return m_object.data(); }
        T& object() noexcept { return m_object; }
        const T& object() const noexcept { return m_object; }

    private:
        T m_object;
    };

    /// An empty view: type none, no data, no owner.
    DataView() = default;

    // One-dimensional vectors. Owning (own = true): the vector is moved into
    // the view, which keeps its buffer. Non-owning: the caller's vector is
    // left as it is and must outlive the view.
    DataView(std::vector<char>&& data, bool own) { set_vector(std::move(data), own); }
    DataView(std::vector<std::uint8_t>&& data, bool own) { set_vector(std::move(data), own); }
    DataView(std::vector<std::uint32_t>&& data, bool own) { set_vector(std::move(data), own); }
    DataView(std::vector<float>&& data, bool own) { set_vector(std::move(data), own); }
    DataView(std::vector<std::int16_t>&& data, bool own) { set_vector(std::move(data), own); }

    // Two-dimensional arrays, always owning; matrix describes the vector's own
    // buffer. Throws std::runtime_error when rows * columns is not the
    // vector's size (a short vector would let readers run past it).
    DataView(const MatrixView& matrix, std::vector<std::uint8_t>&& data) {
        set_matrix(matrix, std::move(data));
    }
    DataView(const MatrixView& matrix, std::vector<float>&& data) {
        set_matrix(matrix, std::move(data));
    }

    /// A string: element size length + 1, count 1. Owning: the string is moved
    /// into the view (the caller's is left empty).
    DataView(std::string&& text, bool own) {
        if (own) {
            auto owner = std::make_unique<OwnerType<std::string>>(std::move(text));
            // A short string keeps its characters inside the string object, so
            // the pointers are taken from the owned string, after the move.
            m_string = &owner->object();
            m_owner = std::move(owner);
        } else {
            m_string = &text;
        }
        m_data = m_string->c_str();
        m_type = dt_string;
        m_element_size = m_string->size() + 1;
        m_count = 1;
    }

    /// A table: element size = row size, count = rows, fields copied. Owning:
    /// the table's contents move into the view, the caller keeps an empty table.
    DataView(DataTable&& table, bool own) {
        m_fields = table.fields();
        m_element_size = table.row_size();
        m_count = table.rows();
        if (own) {
            auto owner = std::make_unique<OwnerType<DataTable>>(DataTable());
            owner->object().swap(table);
            m_data = owner->data();
            m_owner = std::move(owner);
        } else {
            m_data = table.data();
        }
        m_type = dt_data_table;
    }

    /// Deep-copies owned storage; a non-owning source gives a view of the same
    /// storage.
    DataView(const DataView& other) { *this = other; }

    /// Takes everything from other, which is left empty (type none).
    DataView(DataView&& other) noexcept { take(other); }

    /// Strong guarantee: everything is copied (owned storage cloned) before
    /// this view releases what it held, so self-assignment is safe.
    DataView& operator=(const DataView& other) {
        std::unique_ptr<OwnerBase> owner = other.m_owner ? other.m_owner->clone() : nullptr;
        std::vector<DataTable::Field> fields = other.m_fields;
        Metadata attributes = other.m_attributes;

        const void* data = other.m_data;
        const std::string* string_object = other.m_string;
        if (owner) {
            // The clone's storage is elsewhere: ask it, never offset the source.
            data = owner->data();
            if (other.m_string != nullptr) {
                string_object = &static_cast<OwnerType<std::string>&>(*owner).object();
            }
        }

        m_owner = std::move(owner);
        m_fields.swap(fields);
        m_attributes.swap(attributes);
        m_data = data;
        m_string = string_object;
        m_type = other.m_type;
        m_element_size = other.m_element_size;
        m_count = other.m_count;
        m_rows = other.m_rows;
        m_columns = other.m_columns;
        return *this;
    }

    DataView& operator=(DataView&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }

    virtual ~DataView() { DataView::reset(); }

    /// Back to the empty state: type none, no data, owned storage freed,
    /// attributes emptied.
    virtual void reset() noexcept {
        m_data = nullptr;
        m_string = nullptr;
        m_type = dt_none;
        m_element_size = 0;
        m_count = 0;
        m_rows = 0;
        m_columns = 0;
        m_fields.clear();
        m_owner.reset();
        m_attributes.clear();
    }

    /// The viewed string; throws std::runtime_error "Data does not view string
    /// data." for any other type.
    const std::string& get_string() const {
        if (m_type != dt_string || m_string == nullptr) {
            throw std::runtime_error("Data does not view string data.");
        }
        return *m_string;
    }

    /// The elements as a flat array of T (count elements, stride 1). Throws
    /// std::runtime_error "Invalid array type requested." when the view's type
    /// is not T's, then "Cannot view nullptr with size > 0" for a view with a
    /// count but no data.
    template <typename T>
    VecView<const T> get_array() const {
        if (m_type != data_type_of<T>) {
            throw std::runtime_error("Invalid array type requested.");
        }
        return VecView<const T>(static_cast<const T*>(m_data), m_count, 1);
    }

    /// First element (string characters, table buffer); null when empty.
    const void* data() const noexcept { return m_data; }
    /// The viewed string for type dt_string, otherwise null.
    const std::string* string_object() const noexcept { return m_string; }
    DataType type() const noexcept { return m_type; }
    /// Bytes of one element: length + 1 for a string, the row size for a table.
    std::size_t element_size() const noexcept { return m_element_size; }
    /// Elements: 1 for a string, rows for a table, rows * columns for 2-D arrays.
    std::size_t count() const noexcept { return m_count; }
    /// The two dimensions of a 2-D array; 0 for every other view.
    std::size_t rows() const noexcept { return m_rows; }
    std::size_t columns() const noexcept { return m_columns; }
    /// The viewed table's field list; empty for other views.
    const std::vector<DataTable::Field>& fields() const noexcept { return m_fields; }
    bool owns_data() const noexcept { return m_owner != nullptr; }
    const OwnerBase* owner() const noexcept { return m_owner.get(); }
    Metadata& attributes() noexcept { return m_attributes; }
    const Metadata& attributes() const noexcept { return m_attributes; }

private:
    template <typename T>
    void set_vector(std::vector<T>&& data, bool own) {
        m_type = data_type_of<T>;
        m_element_size = sizeof(T);
        m_count = data.size();
        if (own) {
            auto owner = std::make_unique<OwnerType<std::vector<T>>>(std::move(data));
            m_data = owner->data();
            m_owner = std::move(owner);
        } else {
            m_data = data.data();
        }
    }

    template <typename T>
    void set_matrix(const MatrixView& matrix, std::vector<T>&& data) {
        if (matrix.rows() * matrix.columns() != data.size()) {
            throw std::runtime_error("Matrix of " + std::to_string(matrix.rows()) + " rows and " +
                                     std::to_string(matrix.columns()) +
                                     " columns does not match data of " +
                                     std::to_string(data.size()) + " elements.");
        }
        m_type = data_type_of<T>;
        m_element_size = sizeof(T);
        m_count = data.size();
        m_rows = matrix.rows();
        m_columns = matrix.columns();
        m_owner = std::make_unique<OwnerType<std::vector<T>>>(std::move(data));
        m_data = matrix.data();
    }

    void take(DataView& other) noexcept {
        m_data = other.m_data;
        m_string = other.m_string;
        m_type = other.m_type;
        m_element_size = other.m_element_size;
        m_count = other.m_count;
        m_rows = other.m_rows;
        m_columns = other.m_columns;
        m_fields.swap(other.m_fields);
        m_owner = std::move(other.m_owner);
        m_attributes.swap(other.m_attributes);
        other.reset();
    }

    const void* m_data = nullptr;
    const std::string* m_string = nullptr;
    DataType m_type = dt_none;
    std::size_t m_element_size = 0;
    std::size_t m_count = 0;
    std::size_t m_rows = 0;
    std::size_t m_columns = 0;
    std::vector<DataTable::Field> m_fields;
    std::unique_ptr<OwnerBase> m_owner;
    Metadata m_attributes;
};

}  // namespace quarn::data_wrappers
