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
// Machinery for memory, not speed: with every block from operator new, malloc held
// 19.4 MB (13.9 MB in use) after the harvests of quote_harvest_bench against 11.5 MB
// (10.1 MB) this way (AMD EPYC, medians of 20 alternating runs). It costs time: the
// 5 000-quote click ran 0.87 of this way's click_ratio with operator new (median of
// the same runs, paired). No huge-page advice: advising blocks of 4 MiB and up left
// the click as it was (1.01, same runs), since no block of a 5 000-quote page is that
// large.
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
