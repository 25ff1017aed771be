/*
 * Finds a parameter row by exact name and builds the message for a value outside a row's inclusive
 * bounds, with numbers formatted by the row's type.
 */
#include "orlim/base/param_table.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace orlim {

namespace {

std::string shown(double value, ParamType type) {
  char text[64];
  // Real rows print up to nine significant digits and counts and seeds print as whole numbers, so
  // a bound of 16 prints as 16.
  std::snprintf(text, sizeof text, type == ParamType::Real ? "%.9g" : "%.0f", value);
  return text;
}

}  // namespace

const ParamDecl* find_param(std::span<const ParamDecl> decls, const char* name) {
  for (const ParamDecl& decl : decls) {
    if (std::strcmp(decl.name, name) == 0) return &decl;
  }
  return nullptr;
}

std::string param_range_error(const ParamDecl& decl, double value, const std::string& shown_value) {
  if (std::isfinite(value) && value >= decl.min && value <= decl.max) return {};
  std::string error = std::string(decl.name) + " must be ";
  if (decl.max == kUnbounded) {
    error += "at least " + shown(decl.min, decl.type);
  } else {
    error += "between " + shown(decl.min, decl.type) + " and " + shown(decl.max, decl.type);
  }
  // Text passed by the caller wins, so integer values print exactly instead of through a double.
  return error + ", got " + (shown_value.empty() ? shown(value, decl.type) : shown_value);
}

}  // namespace orlim
