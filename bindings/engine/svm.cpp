/*
 * Binds kernel and linear support vector classification to Python: fitting, pair decision values,
 * class probabilities and the variance behind gamma='scale'. Each entry turns its arrays into
 * checked views and pointers, runs the engine through run_released() and returns the result as
 * NumPy arrays. The caller keeps the arrays of a fit and passes them to svc_decision, whose output
 * goes with prob_a and prob_b into svc_probabilities. X and most other inputs are borrowed rather
 * than copied, so they must stay alive and unchanged until the call returns.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/engine/arrays.h"
#include "bindings/engine/register.h"
#include "svm/kernels.h"
#include "svm/engine/linear_svc.h"
#include "svm/engine/one_vs_one.h"

namespace dorquin::engine {

namespace {

// Turns the package's kernel name into KernelParams, so that fit and decision read the name in the
// same way. An unknown name becomes a ValueError before any solver runs. gamma, coef0 and degree
// are passed on unchecked, whichever kernel is named.
KernelParams kernel_params(const std::string& kernel, double gamma, double coef0, int degree) {
    const KernelKind kind = parse_package_kernel(kernel);
    if (kind == KernelKind::Unsupported) {
        throw py::value_error("unknown kernel '" + kernel +
                              "'; expected linear, poly, rbf or sigmoid");
    }
    return {kind, gamma, coef0, degree, /*scale_poly_by_gamma=*/true};
}

// Copies a vector into a new one-dimensional array that owns its memory. The copy is needed
// because the fit structs are locals of the entries and are gone once the dict reaches Python. An
// empty vector gives an array of length 0.
template <class T>
py::array_t<T> vector_array(const std::vector<T>& values) {
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// Fills a OneVsOneProblem, solves it and unpacks the fit into a dict. The order of the checks
// matters: n comes from X, and n_classes is checked before it serves as the bound of the class
// codes and the length of class_C.
py::dict svc_fit_entry(const py::array& X, const py::array& classes, std::size_t n_classes,
                       const py::object& sample_weight, const py::array& class_C,
                       const std::string& kernel, double gamma, double coef0, int degree,
                       bool precomputed, double tol, bool shrinking, std::int64_t max_iter,
                       double cache_size, bool probability, std::uint64_t seed, int n_threads) {
    OneVsOneProblem problem;
    problem.X = matrix_view(X, "X");
    const std::size_t n = problem.X.n_rows;
    // A precomputed X is itself the kernel matrix between the training samples, so it must be
    // square. The view is discarded, as the call is made for its shape check alone: 5 rows with 4
    // columns are refused here.
    if (precomputed) {
        matrix_view(X, "X (a precomputed kernel)", n, n);
    }
    // The pair count is not used in this function; the call is made for its check of n_classes.
    pair_count_of(n_classes, "n_classes");
    problem.classes = index_vector<std::int32_t>(classes, "classes", n, n_classes, "n_classes");
    problem.n_classes = n_classes;
    problem.sample_weight = optional_vector(sample_weight, n, "sample_weight");
    // The per-class values are copied into the problem, which holds them in a container of its
    // own, while X, classes and sample_weight still refer to the caller's arrays.
    const double* C = float_vector(class_C, n_classes, "class_C");
    problem.class_C.assign(C, C + n_classes);
    problem.kernel = kernel_params(kernel, gamma, coef0, degree);
    problem.precomputed = precomputed;
    problem.settings.tol = tol;
    problem.settings.shrinking = shrinking;
    problem.settings.max_iter = max_iter;
    problem.settings.cache_bytes = cache_bytes_of(cache_size, "cache_size");
    problem.probability = probability;
    problem.seed = seed;
    // The solver works on plain memory reached through problem. Python objects are touched only
    // before this call, while checking, and after it, while building the dict.
    const OneVsOneFit fit = run_released(n_threads, [&] { return fit_one_vs_one(problem); });

    const auto n_sv = static_cast<py::ssize_t>(fit.support.size());
    py::dict result;
    result["support"] = vector_array(fit.support);
    result["n_support"] = vector_array(fit.n_support);
    // There is one row fewer than classes, since a support vector has one coefficient for each
    // class other than its own. With 3 classes and 10 support vectors the shape is (2, 10), while
    // intercept has 3 entries, one per pair.
    result["dual_coef"] = to_array(fit.dual_coef, {static_cast<py::ssize_t>(n_classes - 1), n_sv});
    result["intercept"] = vector_array(fit.intercept);
    result["prob_a"] = vector_array(fit.prob_a);
    result["prob_b"] = vector_array(fit.prob_b);
    result["n_iter"] = vector_array(fit.n_iter);
    result["objective"] = vector_array(fit.objective);
    result["reached_max_iter"] = fit.reached_max_iter;
    return result;
}

// Rebuilds a model from the arrays the caller kept and fills one output column per class pair. No
// sizes are passed in: they are all derived from the shape of dual_coef, which is why it is read
// first, and n_support, support and intercept are then held to those lengths.
py::array_t<double> svc_decision_entry(const py::array& X, const py::array& support_vectors,
                                       const py::array& support, const py::array& n_support,
                                       const py::array& dual_coef, const py::array& intercept,
                                       const std::string& kernel, double gamma, double coef0,
                                       int degree, bool precomputed, int n_threads) {
    OneVsOneModel model;
    model.dual_coef =
        row_major_matrix(dual_coef, "dual_coef", kAnyLength, kAnyLength, "(n_classes - 1, n_SV)");
    const std::size_t n_sv = model.dual_coef.n_cols;
    // Inverts the n_classes - 1 rows written by svc_fit_entry(): 3 rows mean 4 classes, hence 4 *
    // 3 / 2 = 6 pairs and 6 intercepts.
    model.n_classes = model.dual_coef.n_rows + 1;
    const std::size_t n_pairs = pair_count_of(model.n_classes, "dual_coef's rows + 1");
    model.n_support = typed_vector<std::int32_t>(n_support, "n_support", model.n_classes);
    model.support = typed_vector<std::int32_t>(support, "support", n_sv);
    model.intercept = float_vector(intercept, n_pairs, "intercept");
    model.kernel = kernel_params(kernel, gamma, coef0, degree);
    model.precomputed = precomputed;
    const MatrixView X_view = matrix_view(X, "X");
    // With a precomputed kernel X already holds kernel values, so the support_vectors argument is
    // not looked at and the model's field keeps its default.
    if (!precomputed) {
        model.support_vectors = matrix_view(support_vectors, "support_vectors");
    }
    // The length checks above treat each array alone. This one gets the whole model and the column
    // count of X, so it has to come after the last field is set and before the decision pass uses
    // the model.
    check_one_vs_one_model(model, X_view.n_cols);
    py::array_t<double> out =
        new_array({static_cast<py::ssize_t>(X_view.n_rows), static_cast<py::ssize_t>(n_pairs)});
    // The pass writes straight into the memory of the returned array, so no copy follows. The view
    // is taken beforehand, which leaves the lambda without any Python object to touch.
    const MutableMatrixView out_view = mutable_view(out);
    run_released(n_threads, [&] { one_vs_one_decision(model, X_view, out_view); });
    return out;
}

// Works from decision values instead of X, so no kernel is evaluated here. The widths of input and
// output differ: 4 classes need 6 columns in decision and 6 entries each in prob_a and prob_b, and
// give 4 columns of probabilities.
py::array_t<double> svc_probabilities_entry(const py::array& decision, const py::array& prob_a,
                                            const py::array& prob_b, std::size_t n_classes,
                                            int n_threads) {
    const std::size_t n_pairs = pair_count_of(n_classes, "n_classes");
    const MatrixView decision_view = matrix_view(decision, "decision", kAnyLength, n_pairs);
    const double* a = float_vector(prob_a, n_pairs, "prob_a");
    const double* b = float_vector(prob_b, n_pairs, "prob_b");
    py::array_t<double> out = new_array(
        {static_cast<py::ssize_t>(decision_view.n_rows), static_cast<py::ssize_t>(n_classes)});
    const MutableMatrixView out_view = mutable_view(out);
    run_released(n_threads,
                 [&] { one_vs_one_probabilities(decision_view, a, b, n_classes, out_view); });
    return out;
}

// Follows the same steps as svc_fit_entry(), but each model sets one class against the rest, so no
// pair count is involved and n_classes only has to be at least 2.
py::dict linear_svc_fit_entry(const py::array& X, const py::array& classes, std::size_t n_classes,
                              const py::object& sample_weight, const py::array& class_weight,
                              double C, double bias, bool squared_hinge, bool dual, double tol,
                              std::int64_t max_iter, std::uint64_t seed, int n_threads) {
    LinearSvcProblem problem;
    problem.X = matrix_view(X, "X");
    const std::size_t n = problem.X.n_rows, p = problem.X.n_cols;
    bounded_size(n_classes, "n_classes", 2, kAnyLength, "");
    problem.classes = index_vector<std::int32_t>(classes, "classes", n, n_classes, "n_classes");
    problem.n_classes = n_classes;
    problem.sample_weight = optional_vector(sample_weight, n, "sample_weight");
    const double* weights = float_vector(class_weight, n_classes, "class_weight");
    problem.class_weight.assign(weights, weights + n_classes);
    problem.C = C;
    problem.bias = bias;
    problem.squared_hinge = squared_hinge;
    problem.dual = dual;
    problem.tol = tol;
    problem.max_iter = max_iter;
    problem.seed = seed;
    const LinearSvcFit fit = run_released(n_threads, [&] { return fit_linear_svc(problem); });
    // The number of models is read off the fit, because two classes share a single model: 2
    // classes give 1 and 3 classes give 3. With 3 classes and 4 features coef is (3, 4); the extra
    // bias feature has no column there, as p counts the columns of X alone.
    const auto n_models = static_cast<py::ssize_t>(fit.intercept.size());
    py::dict result;
    result["coef"] = to_array(fit.coef, {n_models, static_cast<py::ssize_t>(p)});
    result["intercept"] = to_array(fit.intercept, {n_models});
    result["n_iter"] = vector_array(fit.n_iter);
    return result;
}

}  // namespace

// The py::arg names are matched to the C++ parameters by position, so a parameter added to an
// entry needs its name at the same place here. Settings after py::kw_only() must be named by the
// caller, which keeps the long runs of doubles and flags from being swapped unnoticed. Apart from
// n_threads they have no defaults, so a forgotten one raises a TypeError.
void register_svm(py::module_& m) {
    m.def(
        "entry_variance",
        [](const py::array& X, int n_threads) {
            const MatrixView view = matrix_view(X, "X");
            return run_released(n_threads, [&] { return entry_variance(view); });
        },
        py::arg("X"), py::kw_only(), py::arg("n_threads") = 0,
        "Variance of all entries of X (X.var()), read in place: scikit-learn's gamma='scale'.");
    m.def("svc_fit", &svc_fit_entry, py::arg("X"), py::arg("classes"), py::arg("n_classes"),
          py::arg("sample_weight"), py::arg("class_C"), py::kw_only(), py::arg("kernel"),
          py::arg("gamma"), py::arg("coef0"), py::arg("degree"), py::arg("precomputed"),
          py::arg("tol"), py::arg("shrinking"), py::arg("max_iter"), py::arg("cache_size"),
          py::arg("probability"), py::arg("seed"), py::arg("n_threads") = 0,
          "One-vs-one C-SVM by the working-set solver. X (n_samples, n_features) float64, C- or "
          "F-contiguous, read in place (or the (n, n) kernel with precomputed); classes int32 "
          "in 0..n_classes-1; sample_weight (n,) or None; class_C (n_classes,). Returns a dict "
          "of libsvm's arrays: support, n_support, dual_coef (n_classes-1, n_SV), intercept, "
          "prob_a, prob_b, n_iter and objective per pair, reached_max_iter.");
    m.def("svc_decision", &svc_decision_entry, py::arg("X"), py::arg("support_vectors"),
          py::arg("support"), py::arg("n_support"), py::arg("dual_coef"), py::arg("intercept"),
          py::kw_only(), py::arg("kernel"), py::arg("gamma"), py::arg("coef0"), py::arg("degree"),
          py::arg("precomputed"), py::arg("n_threads") = 0,
          "Pair decision values (n_samples, n_pairs), positive for each pair's first class.");
    m.def("svc_probabilities", &svc_probabilities_entry, py::arg("decision"), py::arg("prob_a"),
          py::arg("prob_b"), py::arg("n_classes"), py::kw_only(), py::arg("n_threads") = 0,
          "Class probabilities (n_samples, n_classes) from pair decision values by Platt's "
          "sigmoids and pairwise coupling.");
    m.def("linear_svc_fit", &linear_svc_fit_entry, py::arg("X"), py::arg("classes"),
          py::arg("n_classes"), py::arg("sample_weight"), py::arg("class_weight"), py::kw_only(),
          py::arg("C"), py::arg("bias"), py::arg("squared_hinge"), py::arg("dual"), py::arg("tol"),
          py::arg("max_iter"), py::arg("seed"), py::arg("n_threads") = 0,
          "LinearSVC's one-vs-rest models (one for two classes) by dual coordinate descent or, "
          "for the squared hinge, the primal Newton solver. X read in place; bias is the extra "
          "feature's value (0: no intercept). Returns coef (n_models, n_features), intercept "
          "(n_models,), n_iter (n_models,).");
}

}  // namespace dorquin::engine
