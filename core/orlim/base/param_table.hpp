// Parameter tables: a group of parameters (the build's, the search's, the refinement's, HNSW's)
// is declared once as an X-macro list of rows X(name, type, default, min, max, doc). From the
// list come the record's fields (ORLIM_PARAM_FIELD), a constexpr array of ParamDecl rows
// (ORLIM_PARAM_SPEC) and a visitor over (row, field) pairs (ORLIM_PARAM_VISIT); the range check
// (params_error) and every binding, stub check and Python range check read the rows, so adding a
// parameter means adding one row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>

namespace orlim {

inline constexpr double kUnbounded = std::numeric_limits<double>::infinity();
// The largest per-point width (candidate lists, edges, beams): it keeps buffers of n times the
// width from size overflow or an allocation no machine can satisfy.
inline constexpr double kMaxWidth = 65536;

enum class ParamType : std::uint8_t { Count, Real, Seed };

template <class T>
constexpr ParamType param_type_of() {
  if constexpr (std::is_same_v<T, float>) {
    return ParamType::Real;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return ParamType::Seed;
  } else {
    return ParamType::Count;
  }
}

struct ParamDecl {
  const char* name;
  ParamType type;
  double default_value;
  double min;  // inclusive bounds of a checked value
  double max;
  const char* doc;
};

#define ORLIM_PARAM_FIELD(name, type, def, lo, hi, doc) type name = def;
#define ORLIM_PARAM_SPEC(name, type, def, lo, hi, doc) \
  ::orlim::ParamDecl{#name, ::orlim::param_type_of<type>(), def, lo, hi, doc},
#define ORLIM_PARAM_VISIT(name, type, def, lo, hi, doc) f(decls[i++], params.name);
// Defines `function(params, f)`, which calls f(row, field) for every row of the table `LIST`
// (rows in `specs_array`) in table order, the field as a reference into `params` (const or not,
// as `params` is).
#define ORLIM_PARAM_VISITOR(function, LIST, specs_array) \
  template <class Params, class F>                       \
  void function(Params& params, F&& f) {                 \
    const auto& decls = specs_array;                     \
    std::size_t i = 0;                                   \
    LIST(ORLIM_PARAM_VISIT)                              \
  }

// The row named `name` in `decls`, or null.
const ParamDecl* find_param(std::span<const ParamDecl> decls, const char* name);

// "name must be between lo and hi, got value" (or "at least lo" when unbounded above); empty when
// `value` is finite and within the row's range. `shown` is the value as the message prints it.
std::string param_range_error(const ParamDecl& decl, double value, const std::string& shown);

template <class T>
std::string param_range_error(const ParamDecl& decl, T value) {
  if constexpr (std::is_integral_v<T>) {
    return param_range_error(decl, static_cast<double>(value), std::to_string(value));
  } else {
    return param_range_error(decl, static_cast<double>(value), std::string());
  }
}

// The first range error of a record, visited by `for_each` (one of the tables' visitors), or
// empty.
template <class Params, class ForEach>
std::string params_error(const Params& params, ForEach&& for_each) {
  std::string error;
  for_each(params, [&](const ParamDecl& decl, const auto& field) {
    if (error.empty()) error = param_range_error(decl, field);
  });
  return error;
}

}  // namespace orlim
