#pragma once

#include <cblas.h>

#include <cstddef>
#include <type_traits>

namespace dorquin {

/// Storage order of a dense matrix as the caller handed it.
enum class Layout {
    RowMajor,  ///< C order: element (i, j) at i * n_cols + j
    ColMajor,  ///< Fortran order: element (i, j) at i + j * n_rows
};

/// Non-owning view of a dense, contiguous n_rows x n_cols matrix in either layout.
///
/// A row-major n x p matrix is the column-major p x n matrix of its transpose, so BLAS reads
/// either layout in place: pass `cblas_layout()` and `leading_dimension()` unchanged. Algorithms
/// take views and never copy the whole matrix; where a temporary is needed they copy row blocks.
template <class T>
struct BasicMatrixView {
    T* data = nullptr;
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;
    Layout layout = Layout::RowMajor;

    T& operator()(std::size_t i, std::size_t j) const {
        return data[i * row_stride() + j * col_stride()];
    }

    /// Distance between (i, j) and (i + 1, j).
    std::size_t row_stride() const { return layout == Layout::RowMajor ? n_cols : 1; }
    /// Distance between (i, j) and (i, j + 1).
    std::size_t col_stride() const { return layout == Layout::RowMajor ? 1 : n_rows; }

    CBLAS_LAYOUT cblas_layout() const {
        return layout == Layout::RowMajor ? CblasRowMajor : CblasColMajor;
    }
    /// BLAS leading dimension; at least 1, as BLAS requires even for empty matrices.
    std::size_t leading_dimension() const {
        const std::size_t ld = layout == Layout::RowMajor ? n_cols : n_rows;
        return ld > 0 ? ld : 1;
    }

    /// Transpose flag for passing this matrix to a BLAS call made in `call_layout`: NoTrans when
    /// the layouts agree, Trans when the call sees the transposed storage.
    CBLAS_TRANSPOSE transpose_for(CBLAS_LAYOUT call_layout) const {
        return cblas_layout() == call_layout ? CblasNoTrans : CblasTrans;
    }

    /// The transpose, sharing storage: a row-major n x p matrix is a column-major p x n one.
    BasicMatrixView transposed() const {
        return {data, n_cols, n_rows,
                layout == Layout::RowMajor ? Layout::ColMajor : Layout::RowMajor};
    }

    /// A mutable view reads as a constant one.
    template <class U = T, class = std::enable_if_t<!std::is_const_v<U>>>
    operator BasicMatrixView<const U>() const {
        return {data, n_rows, n_cols, layout};
    }
};

using MatrixView = BasicMatrixView<const double>;
using MutableMatrixView = BasicMatrixView<double>;

}  // namespace dorquin
