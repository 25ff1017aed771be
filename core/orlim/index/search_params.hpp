// What a search is asked for, as one record: the neighbour count, the beam width and, for the
// self-kNN of the indexed points, where each search starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "orlim/base/param_table.hpp"

namespace orlim {

enum class QueryMode : std::uint8_t {
  Beam,       // beam search from the point itself
  Warm,       // also from the candidates the build retained for the point
  Reservoir,  // no search: the retained candidates and their graph neighbourhood, ranked exactly
};

// "warm" and "reservoir" (exactly, case-sensitive); anything else is Beam.
QueryMode parse_query_mode(std::string_view text);

// The search's tunable parameters, declared once (base/param_table.hpp).
// X(name, type, default, min, max, doc)
#define ORLIM_SEARCH_PARAMS(X) \
  X(beam_l, std::size_t, 64, 1, kMaxWidth, "search beam width: larger is slower and more accurate")

struct SearchParams {
  std::size_t k = 10;                     // neighbours per row
  ORLIM_SEARCH_PARAMS(ORLIM_PARAM_FIELD)  // beam_l: at least the row width is used
  QueryMode mode = QueryMode::Beam;
};

inline constexpr ParamDecl kSearchParamSpecs[] = {ORLIM_SEARCH_PARAMS(ORLIM_PARAM_SPEC)};

ORLIM_PARAM_VISITOR(for_each_search_param, ORLIM_SEARCH_PARAMS, kSearchParamSpecs)

}  // namespace orlim
