// An allocator for the large working buffers of a phase: blocks of kMappedBytes or more are
// mapped from the system and unmapped on release, so they never pass through the C library's
// heap. There, once glibc has freed one large block it serves the next ones from its arenas,
// and it keeps the free top of a worker thread's arena (up to 64 MiB) resident after the phase;
// a mapped block leaves nothing behind. Smaller blocks go to operator new. Stateless: any two
// compare equal. Failure to map throws std::bad_alloc.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace orlim {

inline constexpr std::size_t kMappedBytes = std::size_t{1} << 20;
// Under AddressSanitizer every block goes through operator new, so that the sanitizer's red
// zones guard the large buffers too.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMapLargeBlocks = false;
#else
inline constexpr bool kMapLargeBlocks = true;
#endif

template <class T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: rebinding, as the standard's

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (!kMapLargeBlocks || bytes < kMappedBytes) return std::allocator<T>().allocate(n);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (!kMapLargeBlocks || bytes < kMappedBytes) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    munmap(p, bytes);
  }

  template <class U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace orlim
