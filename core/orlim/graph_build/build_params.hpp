// The build parameters, declared once (base/param_table.hpp): each row of ORLIM_BUILD_PARAMS
// gives a name, the field's type, its default, the range a checked caller accepts and a one-line
// description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "orlim/base/param_table.hpp"
#include "orlim/data/metric.hpp"

namespace orlim {

// Leaves within BLAS's 32-bit sizes.
inline constexpr double kMaxLeaf = 2147483647;

// X(name, type, default, min, max, doc)
#define ORLIM_BUILD_PARAMS(X)                                                                \
  X(m, std::size_t, 12, 1, 16, "hyperplanes per direction code of the candidate reservoirs") \
  X(l_max, std::size_t, 64, 1, kMaxWidth, "candidates each point collects before pruning")   \
  X(r, std::size_t, 64, 1, kMaxWidth, "most edges a point keeps in the graph")               \
  X(alpha, float, 1.2, 1, kUnbounded, "pruning slack: larger keeps more long edges")         \
  X(fanout, std::size_t, 2, 1, 1024, "leaves each point belongs to after the halo step")     \
  X(c_min, std::size_t, 256, 0, kMaxLeaf, "carried with the parameters; no phase reads it")  \
  X(c_max, std::size_t, 2048, 1, kMaxLeaf, "most points per leaf before the halo step")      \
  X(runs, std::size_t, 1, 1, 1024, "independent partitions whose candidates are merged")     \
  X(seed, std::uint64_t, 0, 0, kUnbounded, "seed of the randomized build")

struct BuildParams {
  ORLIM_BUILD_PARAMS(ORLIM_PARAM_FIELD)
  Metric metric = Metric::Euclidean;  // carried; the Dataset already holds its preprocessing
};

using BuildParamSpec = ParamDecl;

inline constexpr ParamDecl kBuildParamSpecs[] = {ORLIM_BUILD_PARAMS(ORLIM_PARAM_SPEC)};
inline constexpr std::size_t kBuildParamCount = std::size(kBuildParamSpecs);

// Calls f(decl, field) for every parameter in table order, the field as a reference into
// `params` (const or not, as `params` is).
ORLIM_PARAM_VISITOR(for_each_build_param, ORLIM_BUILD_PARAMS, kBuildParamSpecs)

// Empty when every parameter lies in its range (and alpha is finite); otherwise a message
// naming the first one that does not, e.g. "m must be between 1 and 16, got 17".
std::string build_params_error(const BuildParams& params);

}  // namespace orlim
