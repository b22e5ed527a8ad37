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
// Machinery for memory: with every block from operator new, malloc held 19.4-20.1
// MB after the harvests of quote_harvest_bench against 10.9 MB this way (Intel
// Xeon, same run). The huge-page advice makes the 10 MB page of quote_parser_bench
// parse at 1.47-1.55 GB/s rather than 1.26-1.45 (its list's pages are faulted in 2
// MiB at a time).
template <typename T>
struct MappedAllocator {
  using value_type = T;
  static constexpr std::size_t kMappedMinimum = 128 * 1024;
  static constexpr std::size_t kHugeMinimum = 4 << 20;

  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedMinimum) return static_cast<T*>(::operator new(bytes));
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // A block this large is filled front to back: huge pages, where the system has
    // them, back it with one fault per 2 MiB instead of one per 4 KiB.
    if (bytes >= kHugeMinimum) ::madvise(block, bytes, MADV_HUGEPAGE);
#endif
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
