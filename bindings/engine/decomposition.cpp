/*
 * Offers PCA to Python in an exact form, solved by SVD or through the covariance, and in a
 * randomized form started from a matrix the caller supplies. Both entries check their arguments,
 * run the solver inside run_released and end in decomposition_dict, so their results have the same
 * keys and layout. X is read through a view in either case.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/engine/arrays.h"
#include "bindings/engine/register.h"
#include "decomposition/engine/pca_solvers.h"

namespace dorquin::engine {

namespace {

// Takes the number of components r from the singular values and uses it to shape the other arrays,
// so the solver's vectors have to agree on it. With 4 singular values and 10 features, components
// becomes (4, 10) and explained_variance (4,).
py::dict decomposition_dict(const PcaDecomposition& fit, std::size_t n_features) {
    const auto r = static_cast<py::ssize_t>(fit.singular.size());
    const auto p = static_cast<py::ssize_t>(n_features);
    py::dict result;
    result["mean"] = to_array(fit.mean, {p});
    result["explained_variance"] = to_array(fit.explained_variance, {r});
    result["singular_values"] = to_array(fit.singular, {r});
    result["components"] = to_array(fit.components, {r, p});
    result["total_variance"] = fit.total_variance;
    return result;
}

py::dict pca_fit_entry(const py::array& X, const std::string& solver, int n_threads) {
    const MatrixView X_view = matrix_view(X, "X");
    // The choice below treats anything other than 'full' as the covariance route, so unknown names
    // have to be stopped here. A new solver needs changes in both places.
    if (solver != "full" && solver != "covariance_eigh") {
        throw py::value_error("solver = '" + solver + "' is not one of 'full', 'covariance_eigh'");
    }
    const PcaDecomposition fit = run_released(n_threads, [&] {
        return solver == "full" ? pca_by_svd(X_view) : pca_by_covariance(X_view);
    });
    return decomposition_dict(fit, X_view.n_cols);
}

py::dict pca_fit_randomized_entry(const py::array& X, const py::array& omega,
                                  std::size_t n_components, std::size_t n_iter,
                                  const std::string& power_iteration_normalizer, bool transpose,
                                  int n_threads) {
    const MatrixView X_view = matrix_view(X, "X");
    // The orientation decides which side of X omega has to match. For X of 100 x 20 it needs 20
    // rows, or 100 with transpose.
    const std::size_t rows = transpose ? X_view.n_rows : X_view.n_cols;
    // Kept in a named string because the next call receives its c_str() pointer, which is valid
    // only while the string lives.
    const std::string shape = "(" + std::to_string(rows) + ", n_random)";
    const MatrixView omega_view = row_major_matrix(omega, "omega", rows, kAnyLength, shape.c_str());
    // The range basis has one column per draw; the components are the leading ones of it.
    bounded_size(omega_view.n_cols, "omega's columns (n_random)", 1, kAnyLength, "");
    // Zero components are allowed, and the upper limit is the number of draws: with 15 columns in
    // omega, 15 components pass and 16 are refused.
    bounded_size(n_components, "n_components", 0, omega_view.n_cols,
                 "n_random = " + std::to_string(omega_view.n_cols));
    // Parsed ahead of the run so that the lambda receives a ready value and handles no option
    // names.
    const PowerNormalizer normalizer = parse_power_normalizer(power_iteration_normalizer);
    const PcaDecomposition fit = run_released(n_threads, [&] {
        return pca_randomized(X_view, n_components, omega_view.data, omega_view.n_cols, n_iter,
                              normalizer, transpose);
    });
    return decomposition_dict(fit, X_view.n_cols);
}

}  // namespace

void register_decomposition(py::module_& m) {
    m.def("pca_fit", &pca_fit_entry, py::arg("X"), py::kw_only(), py::arg("solver"),
          py::arg("n_threads") = 0,
          "Exact PCA of X (read in place): solver 'covariance_eigh' (eigenvectors of the "
          "covariance) or 'full' (SVD of the centred X). Returns a dict: mean, "
          "explained_variance, singular_values, components (signs as svd_flip), total_variance.");
    // The random start is an argument, so the binding takes no seed; whoever calls it controls the
    // randomness.
    m.def("pca_fit_randomized", &pca_fit_randomized_entry, py::arg("X"), py::arg("omega"),
          py::kw_only(), py::arg("n_components"), py::arg("n_iter"),
          py::arg("power_iteration_normalizer"), py::arg("transpose"), py::arg("n_threads") = 0,
          "Randomized PCA of X from the Gaussian start omega ((n_features or, with transpose, "
          "n_samples) x n_random). Returns the dict of pca_fit.");
}

}  // namespace dorquin::engine
