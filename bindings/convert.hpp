// Python values into native ones, and the checks on them that both modules make: the metric
// name, finite values, the range of float32 squared distances. Besides, the orlim package's own
// conventions (any real-valued array-like, scikit-learn's n_jobs): TypeError for a value of the
// wrong type, ValueError for one out of range. _orlim's stricter conversions are in args.hpp.
#pragma once

#include "numpy_api.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "errors.hpp"
#include "orlim/data/metric.hpp"
#include "orlim/data/value_range.hpp"
#include "orlim/graph_build/build_params.hpp"
#include "py_ref.hpp"

namespace orlim_py {

// ---- checks of both modules

// The parsed metric, or nullopt with "unsupported metric: {name}" raised (the name as passed).
std::optional<orlim::Metric> checked_metric(const std::string& name);

// ValueError "{name} contains NaN or infinity" unless every value is finite.
bool check_finite(std::span<const float> values, const char* name);

// The extent of the points every distance of a call is taken between: squared distances that
// overflow float32 would turn every comparison into one between infinities. check_base_range
// sets `range` to what the base matrix x fills (its values for the Euclidean metric; the unit
// box for cosine, whose rows are normalized) and fails when the Euclidean x alone spans too
// much; check_query_range fails with `message` when queries, added to that range, lie too far
// from x. False with ValueError set; the values must be finite.
bool check_base_range(std::span<const float> values, std::size_t cols, orlim::Metric metric,
                      orlim::ColumnRange& range);
bool check_query_range(const orlim::ColumnRange& base, std::span<const float> values,
                       const char* message);

// ---- the orlim package's conventions

// `obj` as a C-contiguous, aligned 2-D float32 array (a copy only when it is not one already):
// any array-like of booleans, integers or floats. TypeError for other element types (and
// sparse matrices), ValueError for another number of dimensions. Null with the error set.
PyRef float32_matrix(PyObject* obj, const char* name);

// An integer (bool excluded) that is at least `min`; TypeError or ValueError naming `name`.
bool to_count(PyObject* obj, const char* name, long long min, std::uint64_t& out);

// As to_count, and at most `max`.
bool to_count_in(PyObject* obj, const char* name, long long min, std::uint64_t max,
                 std::uint64_t& out);

// Sets a field of a parameter table's record (base/param_table.hpp) from a Python value:
// TypeError for a wrong type, ValueError below the row's minimum or beyond what the field holds.
// The rows' upper bounds are checked afterwards, for all parameters at once.
bool set_param(const orlim::ParamDecl& decl, float& field, PyObject* value);
bool set_count_param(const orlim::ParamDecl& decl, std::uint64_t largest, std::uint64_t& out,
                     PyObject* value);
template <class Field>
bool set_param(const orlim::ParamDecl& decl, Field& field, PyObject* value) {
  static_assert(std::is_unsigned_v<Field>);
  std::uint64_t v = 0;
  if (!set_count_param(decl, static_cast<std::uint64_t>(static_cast<Field>(-1)), v, value)) {
    return false;
  }
  field = static_cast<Field>(v);
  return true;
}

// Sets the parameter of row `target` in `params`, whose table `for_each` visits.
template <class Params, class ForEach>
bool set_table_param(Params& params, ForEach&& for_each, const orlim::ParamDecl& target,
                     PyObject* value) {
  bool ok = true;
  for_each(params, [&](const orlim::ParamDecl& decl, auto& field) {
    if (&decl == &target) ok = set_param(decl, field, value);
  });
  return ok;
}

inline bool set_build_param(orlim::BuildParams& params, const orlim::ParamDecl& decl,
                            PyObject* value) {
  return set_table_param(
      params, [](orlim::BuildParams& p, auto&& f) { orlim::for_each_build_param(p, f); }, decl,
      value);
}

// ((name, type, default, min, max, doc), ...) of a parameter table, in table order; type is "int"
// or "float", max None when unbounded.
PyObject* param_table(std::span<const orlim::ParamDecl> decls);

// A metric name ("euclidean", "l2", "cosine", ... as parse_metric reads them) into `out`; a null
// `obj` leaves `out` as it is. TypeError for a non-string, ValueError for an unknown name.
bool to_metric(PyObject* obj, orlim::Metric& out);

// n_jobs in scikit-learn's convention: None (or a null `obj`) is 1, -1 every CPU the process may
// use, -2 all but one, and so on (at least 1); 0 is refused. The package's Python functions
// resolve None through joblib before they call in. Always a positive count of threads.
bool to_threads(PyObject* obj, std::size_t& threads);

// `x` as the points of a call (`matrix` keeps the float32 array alive, `values` views it): at
// least one row and one column, fewer than 2^32 rows, finite, and within the range where float32
// squared distances cannot overflow. False with the error set.
bool point_matrix(PyObject* x, orlim::Metric metric, PyRef& matrix, std::span<const float>& values,
                  std::size_t& n, std::size_t& d);

}  // namespace orlim_py
