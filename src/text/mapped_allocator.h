#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <new>
#include <string>

namespace snibo {

// An allocator for the large buffers of one command (a page's text, its quotes):
// a block of kMappedMinimum bytes or more is mapped from the system on its own and
// unmapped when freed, so that it goes back to the system at once, whichever thread
// frees it. From malloc it would stay in the heap of the thread that made it: a
// transfer's worker thread has a heap of its own, which keeps what it once held.
// Smaller blocks come from operator new.
//
// Machinery for memory, not speed: malloc holds less after the harvests of
// quote_harvest_bench this way, at some cost to the click (figures in bench/README.md).
// No huge-page advice: no block of a 5 000-quote page is large enough for it to help.
template <typename T>
struct MappedAllocator {
  using value_type = T;
  static constexpr std::size_t kMappedMinimum = 128 * 1024;

  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedMinimum) return static_cast<T*>(::operator new(bytes));
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedMinimum) {
      ::operator delete(block);
    } else {
      ::munmap(block, bytes);
    }
  }

  template <typename U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte string whose large buffers are mapped (MappedAllocator).
using PageText = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;

}  // namespace snibo
