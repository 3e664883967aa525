// Memory for large arrays, mapped so that the system may back it with huge
// pages: a page fault then brings 2 MiB instead of 4 KiB, and filling an
// array of a few hundred megabytes (a long journal's index) takes hundreds of
// faults rather than a hundred thousand. Small arrays come from the heap.
//
// Elements made without a value are default-initialised: a BigVector of a
// trivial type sized by count holds whatever the memory held, so that whoever
// fills it is the first to touch it.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamrisk::util {

void* big_allocate(std::size_t bytes);
void big_free(void* p, std::size_t bytes) noexcept;

template <class T>
struct BigAllocator {
  using value_type = T;
  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(big_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { big_free(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const BigAllocator&, const BigAllocator&) { return true; }
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

}  // namespace tamrisk::util
