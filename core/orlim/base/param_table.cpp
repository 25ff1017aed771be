#include "orlim/base/param_table.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace orlim {

namespace {

std::string shown(double value, ParamType type) {
  char text[64];
  std::snprintf(text, sizeof text, type == ParamType::Real ? "%.9g" : "%.0f", value);
  return text;
}

}  // namespace

const ParamSpec* find_param(std::span<const ParamSpec> specs, const char* name) {
  for (const ParamSpec& spec : specs) {
    if (std::strcmp(spec.name, name) == 0) return &spec;
  }
  return nullptr;
}

std::string param_range_error(const ParamSpec& spec, double value, const std::string& shown_value) {
  if (std::isfinite(value) && value >= spec.min && value <= spec.max) return {};
  std::string error = std::string(spec.name) + " must be ";
  if (spec.max == kUnbounded) {
    error += "at least " + shown(spec.min, spec.type);
  } else {
    error += "between " + shown(spec.min, spec.type) + " and " + shown(spec.max, spec.type);
  }
  return error + ", got " + (shown_value.empty() ? shown(value, spec.type) : shown_value);
}

}  // namespace orlim
