/*
 * Connects k-means fitting, k-means++ seeding, nearest-centre labels, distances to centres and
 * column moments to Python. An entry views its NumPy arguments as matrices, checks shapes and
 * counts, runs the numeric code in a lambda given to run_released, and packs the results for
 * Python. The lambdas use views, pointers and plain C++ values but no Python objects, so output
 * arrays are made before or after the run. Samples are passed on as views, while centres and draws
 * are first copied into row-major vectors. Count checks come before any size arithmetic that
 * relies on them.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "bindings/engine/arrays.h"
#include "bindings/engine/register.h"
#include "cluster/engine/greedy_seeding.h"
#include "cluster/engine/lloyd_blocked.h"
#include "core/checks.h"
#include "core/engine/column_moments.h"

namespace dorquin::engine {

namespace {

/// The values of a small matrix (centres, draws) as a row-major vector.
std::vector<double> row_major_values(MatrixView view) {
    // Elements are read through the view's (i, j) accessor, so the result is row-major whatever
    // order the source array has in memory. In a 2 x 3 matrix, element (1, 2) lands at 1 * 3 + 2 =
    // 5.
    std::vector<double> values(view.n_rows * view.n_cols);
    for (std::size_t i = 0; i < view.n_rows; ++i) {
        for (std::size_t j = 0; j < view.n_cols; ++j) {
            values[i * view.n_cols + j] = view(i, j);
        }
    }
    return values;
}

/// Row blocks of `rows_each` rows of a small matrix, each as a row-major vector.
std::vector<std::vector<double>> split_rows(MatrixView view, std::size_t rows_each) {
    std::vector<std::vector<double>> parts;
    const std::vector<double> values = row_major_values(view);
    const std::size_t size = rows_each * view.n_cols;
    // A block is cut only if it fits completely, so leftover rows are dropped; callers that care
    // check divisibility first. Six rows of 2 columns with rows_each = 3 give size 6 and blocks
    // starting at 0 and 6. The size > 0 test matters because a zero step would never advance the
    // loop.
    for (std::size_t first = 0; first + size <= values.size() && size > 0; first += size) {
        parts.emplace_back(values.begin() + first, values.begin() + first + size);
    }
    return parts;
}

// Views a centres argument whose column count has to match the samples' features. At least one row
// is required, since without a centre there is no nearest one to report.
MatrixView centres_view(const py::array& centres, const char* name, std::size_t n_features) {
    const MatrixView view = matrix_view(centres, name, n_features);
    if (view.n_rows == 0) {
        throw py::value_error(std::string(name) + " must hold at least one centre");
    }
    return view;
}

/// n_clusters for X's samples: between 1 and n_samples, as the seeding and the labels index.
std::size_t cluster_count(std::size_t n_clusters, std::size_t n_samples) {
    // The lower bound also protects draws_per_seeding, whose n_clusters - 1 would wrap for 0, so
    // this check has to run before it. With no samples the range 1 to 0 is empty, which is why
    // callers refuse an empty X first.
    return bounded_size(n_clusters, "n_clusters", 1, n_samples,
                        "n_samples = " + std::to_string(n_samples));
}

/// Uniform draws a k-means++ seeding of n_samples consumes: 1 + (n_clusters - 1) *
/// max(n_local_trials, 1), refused (ValueError) where that count or the seeding's table of
/// n_samples x (trials + 1) distances wraps.
std::size_t draws_per_seeding(std::size_t n_samples, std::size_t n_clusters,
                              std::size_t n_local_trials) {
    // Zero trials count as one, so each centre after the first still consumes a draw: 8 clusters
    // with 0 trials need 1 + 7 * 1 = 8.
    const std::size_t trials = std::max<std::size_t>(n_local_trials, 1);
    // Called only for its overflow check; the product is discarded. For 1000 samples and 3 trials
    // it tests 1000 * 4 = 4000 distances.
    checked_product("k-means++", "n_samples * (n_local_trials + 1) distances",
                    {n_samples, checked_sum("k-means++", "n_local_trials + 1", trials, 1)});
    // The first centre takes one draw and each later one takes one per trial: 5 clusters with 3
    // trials need 1 + 4 * 3 = 13, and a single cluster needs just 1.
    return checked_sum("k-means++", "uniform draws", 1,
                       checked_product("k-means++", "uniform draws", {n_clusters - 1, trials}));
}

// Copies the labels into a new array that Python owns, with a fixed 32-bit element type, so the
// source vector can be freed afterwards.
py::array_t<std::int32_t> labels_array(const std::vector<int>& labels) {
    py::array_t<std::int32_t> array(static_cast<py::ssize_t>(labels.size()));
    std::copy(labels.begin(), labels.end(), array.mutable_data());
    return array;
}

// Fits k-means from one or more starts. The starts come from init_centres or, if that is not
// given, from uniforms; when both are passed, init_centres wins and uniforms is not even examined.
// Everything that can be checked on the arguments is checked here before the run starts.
py::dict kmeans_fit_entry(const py::array& X, const py::object& sample_weight,
                          const py::object& init_centres, const py::object& uniforms,
                          std::size_t n_clusters, int max_iter, double tol,
                          const std::string& algorithm, std::size_t n_local_trials, int n_threads) {
    const MatrixView X_view = matrix_view(X, "X");
    // This has to come before cluster_count, whose allowed range would otherwise be empty and lead
    // to a less helpful message.
    if (X_view.n_rows == 0) {
        throw py::value_error("X has 0 samples; k-means needs at least 1");
    }
    const double* weights = optional_vector(sample_weight, X_view.n_rows, "sample_weight");
    KMeansOptions options;
    options.n_clusters = cluster_count(n_clusters, X_view.n_rows);
    // Without an iteration the labels would stay unset, and the last pass reads their centres.
    if (max_iter < 1) {
        throw py::value_error("max_iter = " + std::to_string(max_iter) + " must be at least 1");
    }
    options.max_iter = max_iter;
    options.tol = tol;
    options.method = parse_kmeans_method(algorithm);
    options.n_local_trials = n_local_trials;
    KMeansStarts starts;
    // Declared outside the branches because given_array stores the array here and the views below
    // read from it. split_rows then copies the values, so the starts do not depend on this handle.
    py::array given;
    if (given_array(init_centres, "init_centres", given)) {
        const MatrixView view = centres_view(given, "init_centres", X_view.n_cols);
        // Each run needs a full set of centres. With n_clusters = 3, 6 rows make two runs, while 7
        // are refused because split_rows would silently drop the last one. The earlier
        // cluster_count call rules out a zero divisor.
        if (view.n_rows % n_clusters != 0) {
            throw py::value_error("init_centres must stack n_init sets of n_clusters rows");
        }
        starts.centres = split_rows(view, n_clusters);
    } else if (given_array(uniforms, "uniforms", given)) {
        // Safe to compute only now that n_clusters is known to be at least 1. It fixes the width
        // of uniforms: with 5 clusters and 3 trials, ten runs need an array of shape (10, 13).
        const std::size_t draws = draws_per_seeding(X_view.n_rows, n_clusters, n_local_trials);
        const MatrixView view =
            row_major_matrix(given, "uniforms", kAnyLength, draws, "(n_init, draws per run)");
        // Zero rows would pass the column check yet leave no run to fit, so at least one is
        // required.
        bounded_size(view.n_rows, "uniforms' rows (runs)", 1, kAnyLength, "");
        starts.uniforms = split_rows(view, 1);
    } else {
        throw py::value_error("kmeans_fit needs init_centres or uniforms");
    }
    // Filled by reference from inside the lambda, so it has to live out here to reach the result
    // dict.
    std::vector<double> run_inertias;
    // The data preparation sits inside the lambda too, so it runs under the same n_threads setting
    // as the fit. Only after the lambda returns are the results turned into Python objects.
    const KMeansRun run = run_released(n_threads, [&] {
        const KMeansData data = prepare_kmeans_data(X_view, weights);
        return fit_kmeans(data, starts, options, run_inertias);
    });
    py::dict result;
    result["centres"] = to_array(run.centres, {static_cast<py::ssize_t>(n_clusters),
                                               static_cast<py::ssize_t>(X_view.n_cols)});
    result["labels"] = labels_array(run.labels);
    result["inertia"] = run.inertia;
    result["n_iter"] = run.n_iter;
    result["converged_strictly"] = run.converged_strictly;
    result["sample_distances"] = run.sample_distances;
    result["centre_distances"] = run.centre_distances;
    result["run_inertias"] = run_inertias;
    return result;
}

// Performs one seeding and returns the chosen centres with the sample indices they came from,
// without running any k-means iterations.
py::tuple kmeans_plusplus_entry(const py::array& X, const py::object& sample_weight,
                                const py::array& uniforms, std::size_t n_clusters,
                                std::size_t n_local_trials, int n_threads) {
    const MatrixView X_view = matrix_view(X, "X");
    if (X_view.n_rows == 0) {
        throw py::value_error("X has 0 samples; k-means++ needs at least 1");
    }
    const double* weights = optional_vector(sample_weight, X_view.n_rows, "sample_weight");
    // The returned count is not needed, but the check must stay ahead of draws_per_seeding, which
    // subtracts 1 from n_clusters.
    cluster_count(n_clusters, X_view.n_rows);
    const std::size_t needed = draws_per_seeding(X_view.n_rows, n_clusters, n_local_trials);
    // The draws are flattened in row order, so only their total number matters here, not whether
    // they arrive as a row or a column.
    const std::vector<double> draws = row_major_values(matrix_view(uniforms, "uniforms"));
    // The count must match exactly; surplus draws are refused as well as missing ones. For 5
    // clusters and 3 trials, both 12 and 14 draws raise an error.
    if (draws.size() != needed) {
        throw py::value_error("uniforms holds " + std::to_string(draws.size()) +
                              " draws, but 1 + (n_clusters - 1) * n_local_trials = " +
                              std::to_string(needed) + " are needed");
    }
    const Seeding seeding = run_released(n_threads, [&] {
        const KMeansData data = prepare_kmeans_data(X_view, weights);
        return greedy_kmeans_plus_plus(data, n_clusters, n_local_trials, draws);
    });
    py::array_t<std::int64_t> indices(static_cast<py::ssize_t>(seeding.indices.size()));
    std::copy(seeding.indices.begin(), seeding.indices.end(), indices.mutable_data());
    return py::make_tuple(to_array(seeding.centres, {static_cast<py::ssize_t>(n_clusters),
                                                     static_cast<py::ssize_t>(X_view.n_cols)}),
                          indices);
}

// Labels samples with their nearest centre. The return type depends on the flags: the bare label
// array when both are off, otherwise a tuple that starts with the labels.
py::object kmeans_predict_entry(const py::array& X, const py::array& centres,
                                const py::object& sample_weight, bool return_inertia,
                                bool return_finite, int n_threads) {
    const MatrixView X_view = matrix_view(X, "X");
    const MatrixView centre_view = centres_view(centres, "centres", X_view.n_cols);
    const double* weights = optional_vector(sample_weight, X_view.n_rows, "sample_weight");
    const std::vector<double> centre_values = row_major_values(centre_view);
    // These starting values never reach the caller unreported: each variable is returned only when
    // its flag is set, and only then is its address passed on.
    double inertia = 0.0;
    bool finite = true;
    const std::vector<int> labels = run_released(n_threads, [&] {
        return nearest_centres(X_view, weights, centre_values, centre_view.n_rows,
                               return_inertia ? &inertia : nullptr,
                               return_finite ? &finite : nullptr);
    });
    if (!return_inertia && !return_finite) {
        return labels_array(labels);
    }
    // A list is used because the length varies between 2 and 3. Inertia goes before the finite
    // flag, so the flag sits at index 1 when requested alone and at index 2 when both are
    // requested.
    py::list result;
    result.append(labels_array(labels));
    if (return_inertia) {
        result.append(inertia);
    }
    if (return_finite) {
        result.append(finite);
    }
    return py::tuple(result);
}

// Allocates the (n_samples, n_centres) output first and lets the kernel write into it through a
// view, which avoids a copy of what may be a large result.
py::tuple kmeans_transform_entry(const py::array& X, const py::array& centres, int n_threads) {
    const MatrixView X_view = matrix_view(X, "X");
    const MatrixView centre_view = centres_view(centres, "centres", X_view.n_cols);
    const std::vector<double> centre_values = row_major_values(centre_view);
    py::array_t<double> out = new_array(
        {static_cast<py::ssize_t>(X_view.n_rows), static_cast<py::ssize_t>(centre_view.n_rows)});
    const MutableMatrixView out_view = mutable_view(out);
    const bool finite = run_released(n_threads, [&] {
        return centre_distances(X_view, centre_values, centre_view.n_rows, out_view);
    });
    return py::make_tuple(out, finite);
}

py::tuple column_moments_entry(const py::array& X, int n_threads) {
    const MatrixView X_view = matrix_view(X, "X");
    // A mean over zero rows is undefined, so an empty X is refused instead of being passed to the
    // kernel.
    if (X_view.n_rows == 0) {
        throw py::value_error("X has 0 samples; column moments need at least 1");
    }
    const ColumnMoments moments = run_released(n_threads, [&] { return column_moments(X_view); });
    const auto p = static_cast<py::ssize_t>(X_view.n_cols);
    return py::make_tuple(to_array(moments.mean, {p}), to_array(moments.variance, {p}));
}

}  // namespace

// pybind11 matches py::arg entries to C++ parameters by position, so their order has to follow
// each entry's signature. Whatever comes after py::kw_only() must be named by the caller, which is
// also why required arguments can follow ones with defaults.
void register_cluster(py::module_& m) {
    m.def("kmeans_fit", &kmeans_fit_entry, py::arg("X"), py::arg("sample_weight") = py::none(),
          py::kw_only(), py::arg("init_centres") = py::none(), py::arg("uniforms") = py::none(),
          py::arg("n_clusters"), py::arg("max_iter"), py::arg("tol"), py::arg("algorithm"),
          py::arg("n_local_trials") = 1, py::arg("n_threads") = 0,
          "k-means runs from init_centres ((n_init * n_clusters, n_features): the runs' centres "
          "stacked) or greedy k-means++ driven by uniforms ((n_init, 1 + (n_clusters - 1) * "
          "n_local_trials) draws in [0, 1)); keeps the best run as scikit-learn does. X read in "
          "place. Returns a dict: centres, labels (int32), inertia, n_iter, converged_strictly, "
          "sample_distances, centre_distances, run_inertias.");
    // Unlike in kmeans_fit, uniforms and n_local_trials are required here, because the draws are
    // the only source of a seeding.
    m.def("kmeans_plusplus", &kmeans_plusplus_entry, py::arg("X"),
          py::arg("sample_weight") = py::none(), py::kw_only(), py::arg("uniforms"),
          py::arg("n_clusters"), py::arg("n_local_trials"), py::arg("n_threads") = 0,
          "Greedy k-means++ centres and their sample indices from the given uniform draws.");
    m.def("kmeans_predict", &kmeans_predict_entry, py::arg("X"), py::arg("centres"),
          py::arg("sample_weight") = py::none(), py::kw_only(), py::arg("return_inertia") = false,
          py::arg("return_finite") = false, py::arg("n_threads") = 0,
          "Nearest centre of each sample (int32, exact squared distance, lowest index on ties); "
          "with return_inertia also the weighted sum of squared distances to it, with "
          "return_finite also whether every sample's squared norm was finite (false whenever X "
          "holds a NaN or an infinity). Returns labels or a tuple (labels, [inertia], [finite]).");
    m.def("kmeans_transform", &kmeans_transform_entry, py::arg("X"), py::arg("centres"),
          py::kw_only(), py::arg("n_threads") = 0,
          "Euclidean distances of every sample to every centre, (n_samples, n_centres). Returns "
          "(distances, all_samples_finite).");
    m.def("column_moments", &column_moments_entry, py::arg("X"), py::kw_only(),
          py::arg("n_threads") = 0,
          "Column means and population variances of X (read in place), summed in a fixed order.");
}

}  // namespace dorquin::engine
