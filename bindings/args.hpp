// Argument binding and conversion for every callable of _orlim, driven by signature tables.
//
// A callable describes its parameters once (name, kind, default); `Arguments::parse` binds
// positional and keyword arguments with the interpreter's own rules and messages, then converts
// them in signature order, stopping at the first failure with its Python exception set.
#pragma once

#include "numpy_api.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "orlim/data/metric.hpp"
#include "orlim/graph_build/build_params.hpp"
#include "orlim/hnsw/graph.hpp"
#include "orlim/index/search_params.hpp"
#include "py_ref.hpp"

namespace orlim_py {

enum class Kind { Matrix, U64, F32, Text };

struct Param {
  const char* name = nullptr;
  Kind kind = Kind::U64;
  bool required = false;
  std::uint64_t u64_default = 0;
  float f32_default = 0.0f;
  const char* text_default = nullptr;
};

constexpr Param required_matrix(const char* name) { return {name, Kind::Matrix, true}; }
constexpr Param required_u64(const char* name) { return {name, Kind::U64, true}; }
constexpr Param u64_param(const char* name, std::uint64_t def) {
  return {name, Kind::U64, false, def};
}
constexpr Param f32_param(const char* name, float def) { return {name, Kind::F32, false, 0, def}; }
constexpr Param text_param(const char* name, const char* def) {
  return {name, Kind::Text, false, 0, 0.0f, def};
}

// A parameter of a core table (base/param_table.hpp), with the table's default.
constexpr Param table_param(const orlim::ParamDecl& decl) {
  if (decl.type == orlim::ParamType::Real) {
    return f32_param(decl.name, static_cast<float>(decl.default_value));
  }
  return u64_param(decl.name, static_cast<std::uint64_t>(decl.default_value));
}

// The parameters of a graph-index callable: `head`, then the build parameters in table order with
// the search's (when `WithSearch`) after alpha and n_jobs before seed, as the signatures list them.
template <std::size_t Head, bool WithSearch>
constexpr auto graph_index_params(const std::array<Param, Head>& head) {
  constexpr std::size_t search = WithSearch ? std::size(orlim::kSearchParamSpecs) : 0;
  std::array<Param, Head + orlim::kBuildParamCount + 1 + search> out{};
  std::size_t i = 0;
  for (const Param& p : head) out[i++] = p;
  for (const orlim::ParamDecl& decl : orlim::kBuildParamSpecs) {
    const std::string_view name = decl.name;
    if (name == "seed") out[i++] = u64_param("n_jobs", 0);
    out[i++] = table_param(decl);
    if (WithSearch && name == "alpha") {
      for (const orlim::ParamDecl& s : orlim::kSearchParamSpecs) out[i++] = table_param(s);
    }
  }
  return out;
}

// The parameters of hnsw_self_knn: `head`, then the HNSW table with quantize and n_jobs before
// seed.
template <std::size_t Head>
constexpr auto hnsw_params(const std::array<Param, Head>& head) {
  std::array<Param, Head + std::size(orlim::hnsw::kHnswParamSpecs) + 2> out{};
  std::size_t i = 0;
  for (const Param& p : head) out[i++] = p;
  for (const orlim::ParamDecl& decl : orlim::hnsw::kHnswParamSpecs) {
    if (std::string_view(decl.name) == "seed") {
      out[i++] = text_param("quantize", "none");
      out[i++] = u64_param("n_jobs", 0);
    }
    out[i++] = table_param(decl);
  }
  return out;
}

struct Signature {
  const char* display;  // as in messages: "build_and_self_knn()", "OrlimIndex.query()"
  std::span<const Param> params;
};

// A caller's 2-D float32 array, read in place for the duration of one call. Holds a reference to
// the array; never writes it.
struct ReadonlyMatrix {
  PyRef array;
  const char* base = nullptr;  // element (0, 0)
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t stride0 = 0;  // bytes between rows
  std::ptrdiff_t stride1 = 0;  // bytes between columns
  bool c_contiguous = false;
  bool aligned = false;

  // Row-major float values of the whole matrix, readable without the interpreter lock.
  bool readable_in_place() const { return c_contiguous && aligned; }
  std::span<const float> in_place() const {
    return {reinterpret_cast<const float*>(base), rows * cols};
  }
};

// Row-major copy of any layout.
std::vector<float> copy_row_major(const ReadonlyMatrix& m);

class Arguments {
 public:
  // Binds and converts; false with a Python exception set on the first failure.
  bool parse(const Signature& signature, PyObject* args, PyObject* kwargs);

  const ReadonlyMatrix& matrix(std::string_view name) const;
  std::uint64_t u64(std::string_view name) const;
  float f32(std::string_view name) const;
  const std::string& text(std::string_view name) const;

 private:
  struct Value {
    ReadonlyMatrix matrix;
    std::uint64_t u64 = 0;
    float f32 = 0.0f;
    std::string text;
  };
  const Value& find(std::string_view name) const;

  const Signature* signature_ = nullptr;
  std::vector<Value> values_;
};

// The checks every base or query matrix gets before work starts: at least one column, fewer than
// 2^32 rows, finite values. `values` are the matrix's row-major values. False with ValueError set.
bool check_matrix_values(const ReadonlyMatrix& m, std::span<const float> values, const char* name);

// The build parameters of the graph-index callables, from their converted arguments.
orlim::BuildParams build_params_from(const Arguments& a, orlim::Metric metric);

// Row-major values of a matrix argument: the caller's buffer when it can be read in place and
// `allow_in_place`, otherwise an owned copy. Made with the lock held.
struct MatrixValues {
  std::vector<float> copy;
  std::span<const float> values;
};

// The values of `m`, or nullopt with MemoryError set when the copy cannot be allocated (a
// broadcast view can stand for far more values than memory holds).
std::optional<MatrixValues> matrix_values(const ReadonlyMatrix& m, bool allow_in_place);

// "query dim {} != base dim {}" (ValueError) unless `queries` has `dims` columns.
bool check_query_width(const ReadonlyMatrix& queries, std::size_t dims);

// "k-NN queries need k >= 1" as the internal-failure exception, raised before any work rather
// than after the whole build. False with the error set.
bool check_query_k(std::size_t k);

// What _orlim raises for queries too far from x for float32 squared distances.
inline constexpr const char kQueriesTooFar[] =
    "queries lie too far from x for float32 squared distances";

}  // namespace orlim_py
