/*
 * Throws Failure for broken invariants, builds OutOfMemory's message with a readable size, and
 * multiplies sizes with an overflow check.
 */
#include "orlim/base/failure.hpp"

#include <cstdio>
#include <limits>

namespace orlim {

void fail(const std::string& message) { throw Failure(message); }

OutOfMemory::OutOfMemory(const char* what, std::size_t bytes) {
  char size[64];
  const double b = static_cast<double>(bytes);
  // Units follow the thresholds: 1572864 bytes gives "1.5 MiB", and 1000 gives "1000 bytes".
  if (b >= 0x1p30) {
    std::snprintf(size, sizeof size, "%.1f GiB", b / 0x1p30);
  } else if (b >= 0x1p20) {
    std::snprintf(size, sizeof size, "%.1f MiB", b / 0x1p20);
  } else {
    std::snprintf(size, sizeof size, "%zu bytes", bytes);
  }
  message_ = std::string("could not allocate ") + size + " for " + what;
}

std::size_t checked_mul(std::size_t a, std::size_t b, const char* what) {
  std::size_t out = 0;
  // A product past SIZE_MAX fails here instead of returning a wrapped, too-small size.
  if (__builtin_mul_overflow(a, b, &out)) {
    fail(std::string("size overflow: ") + what);
  }
  return out;
}

}  // namespace orlim
