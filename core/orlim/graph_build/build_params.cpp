/*
 * Checks a BuildParams record against its table's ranges and returns the first error.
 */
#include "orlim/graph_build/build_params.hpp"

namespace orlim {

std::string build_params_error(const BuildParams& params) {
  return params_error(params, [](const BuildParams& p, auto&& f) { for_each_build_param(p, f); });
}

}  // namespace orlim
