// The core's single failure path: broken invariants throw orlim::Failure, which the bindings turn
// into the module's internal-failure exception. The core never aborts.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

namespace orlim {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message);

// A failed allocation that says what could not be allocated and how large it was; the bindings
// raise it as MemoryError with that message (a bare std::bad_alloc says nothing).
class OutOfMemory : public std::bad_alloc {
 public:
  OutOfMemory(const char* what, std::size_t bytes);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Runs `allocate` and turns a std::bad_alloc (or a length past what a vector can hold) from it
// into OutOfMemory(what, bytes).
template <class F>
auto allocating(const char* what, std::size_t bytes, F&& allocate) -> decltype(allocate()) {
  try {
    return allocate();
  } catch (const OutOfMemory&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(what, bytes);
  } catch (const std::length_error&) {
    throw OutOfMemory(what, bytes);
  }
}

// a * b, or a Failure naming `what` when the product does not fit in size_t.
std::size_t checked_mul(std::size_t a, std::size_t b, const char* what);

}  // namespace orlim
