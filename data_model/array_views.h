#pragma once

// Small by-value descriptions of strided arrays: VecView walks one column of
// a table (or any strided run of elements); MatrixView gives a flat buffer
// its two dimensions.

#include "plovan/export.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace quarn::data_wrappers {

/// size elements of T, element i at data + i * stride (stride counted in
/// elements of T). Does not own the elements.
template <typename T>
class PLOVAN_DATA_MODEL_API VecView {
public:
    /// Throws std::runtime_error "Stride cannot be zero." for stride 0 and
    /// "Cannot view nullptr with size > 0" for a null data with elements.
    VecView(T* data, std::size_t size, std::size_t stride = 1)
            : m_data(data),
              m_size(size),
              m_stride(stride) {
        if (m_stride == 0) {
            throw std::runtime_error("Stride cannot be zero.");
        }
        if (m_data == nullptr && m_size > 0) {
            throw std::runtime_error("Cannot view nullptr with size > 0");
        }
    }

    T* data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    std::size_t stride() const noexcept { return m_stride; }
    bool empty() const noexcept { return m_size == 0; }

    /// Unchecked: index must be below size().
    T& operator[](std::size_t index) const noexcept { return m_data[index * m_stride]; }

private:
    T* m_data;
    std::size_t m_size;
    std::size_t m_stride;
};

/// The shape of a two-dimensional array: rows of columns elements, strides
/// counted in elements.
class PLOVAN_DATA_MODEL_API MatrixView {
public:
    /// A dense row-major shape: row stride = columns (1 for 0 or 1 columns),
    /// column stride 1.
    MatrixView(const void* data, std::size_t rows, std::size_t columns)
            : MatrixView(data, rows, columns, columns > 1 ? columns : 1, 1) {}

    /// Throws std::runtime_error "Strides (r,c) cannot be zero." when either
    /// stride is 0.
    MatrixView(const void* data,
               std::size_t rows,
               std::size_t columns,
               std::size_t row_stride,
               std::size_t column_stride)
            : m_data(data),
              m_rows(rows),
              m_columns(columns),
              m_row_stride(row_stride),
              m_column_stride(column_stride) {
        if (m_row_stride == 0 || m_column_stride == 0) {
            throw std::runtime_error("Strides (" + std::to_string(m_row_stride) + "," +
                                     std::to_string(m_column_stride) + ") cannot be zero.");
        }
    }

    const void* data() const noexcept { return m_data; }
    std::size_t rows() const noexcept { return m_rows; }
    std::size_t columns() const noexcept { return m_columns; }
    std::size_t row_stride() const noexcept { return m_row_stride; }
    std::size_t column_stride() const noexcept { return m_column_stride; }

private:
    const void* m_data;
    std::size_t m_rows;
    std::size_t m_columns;
    std::size_t m_row_stride;
    std::size_t m_column_stride;
};

}  // namespace quarn::data_wrappers
