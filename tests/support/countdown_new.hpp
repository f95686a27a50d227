// A countdown allocator: while armed, the Nth allocation through operator new made by the
// arming thread fails with std::bad_alloc, as when memory runs out there. Running a call once
// for every N until it succeeds reaches each of its allocations in turn, which no process
// limit can. A test program that includes this header (in one of its files only) has the
// replacements below for every operator new and delete of the program, the code under test
// included; unarmed, and in every other thread, they are malloc and free. Tests only.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace testing_support {

namespace countdown_detail {
// Allocations left before the one that fails; negative: not armed.
inline thread_local long long allocations_left = -1;
inline thread_local bool failed = false;
inline thread_local bool every_after = false;  // the ones after the Nth fail too

inline void* allocate(std::size_t size, std::size_t alignment) {
  if (allocations_left == 0) {
    if (!every_after) allocations_left = -1;
    failed = true;
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (::posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace countdown_detail

// While it lives, the allocation that comes after `before` others in this thread fails (0:
// the first), and with `every_after` each one after it too, as when memory has run out for
// good. failed() tells whether it came.
class FailAllocation {
 public:
  explicit FailAllocation(long long before, bool every_after = false) {
    countdown_detail::allocations_left = before;
    countdown_detail::failed = false;
    countdown_detail::every_after = every_after;
  }
  ~FailAllocation() {
    countdown_detail::allocations_left = -1;
    countdown_detail::every_after = false;
  }
  FailAllocation(const FailAllocation&) = delete;
  FailAllocation& operator=(const FailAllocation&) = delete;
  static bool failed() { return countdown_detail::failed; }
};

// Runs `call` after `reset()` with its Nth allocation failing, for N = 0, 1, ... until a run
// reaches no Nth allocation, and `check(n, threw)` after each run in which the allocation
// failed (`threw`: the call ended in std::bad_alloc, rather than coping). Returns the number of
// allocations the call made; the last run is the call done whole, for the caller to check.
template <class Reset, class Call, class Check>
long long fail_each_allocation(Reset reset, Call call, Check check) {
  for (long long n = 0;; ++n) {
    reset();
    bool threw = false;
    {
      FailAllocation fail(n);
      try {
        call();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      if (!FailAllocation::failed()) return n;
    }
    check(n, threw);
  }
}

}  // namespace testing_support

void* operator new(std::size_t size) {
  return testing_support::countdown_detail::allocate(size, 0);
}
void* operator new[](std::size_t size) {
  return testing_support::countdown_detail::allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return testing_support::countdown_detail::allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return testing_support::countdown_detail::allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return testing_support::countdown_detail::allocate(size, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return testing_support::countdown_detail::allocate(size, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
