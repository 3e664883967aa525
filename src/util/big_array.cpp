#include "util/big_array.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tamrisk::util {
namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Below this an array takes the heap: a huge page for it would be mostly
// empty.
constexpr std::size_t kFromHeap = std::size_t(4) << 20;

std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* big_allocate(std::size_t bytes) {
  if (bytes < kFromHeap) return ::operator new(bytes);
  const std::size_t size = mapped_size(bytes);
  // Mapped a huge page longer, then cut to a huge page's boundary at both
  // ends, so that the whole of it can take huge pages.
  void* mapped = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const std::uintptr_t end = start + size + kHugePage; end > aligned + size)
    ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  // Advice only: where the system keeps no huge pages, the array still works.
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void big_free(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kFromHeap) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, mapped_size(bytes));
}

}  // namespace tamrisk::util
