#ifndef VEK_BASE_RUNTIME_ALLOC_FAILURE_TEST_UTIL_H
#define VEK_BASE_RUNTIME_ALLOC_FAILURE_TEST_UTIL_H

// Replaces the global operator new and delete with ones that can fail the Nth
// allocation of the calling thread. Include it in exactly one file of a test
// binary of its own: the replacement holds for the whole program.
#include <cstdlib>
#include <new>

namespace vek_alloc_test {

// The failing allocation: 0 when off, else the count still to go on this
// thread (other threads, such as fake daemons, allocate as they please).
inline thread_local long failCountdown = 0;
inline thread_local bool failed = false;

inline void *allocate(std::size_t n) {
  if (failCountdown > 0 && --failCountdown == 0) {
    failed = true;
    return nullptr;
  }
  return std::malloc(n == 0 ? 1 : n);
}

// Fails the nth allocation of this thread while in scope.
class FailNth {
 public:
  explicit FailNth(long nth) {
    failed = false;
    failCountdown = nth;
  }
  ~FailNth() { failCountdown = 0; }
  FailNth(const FailNth &) = delete;
  FailNth &operator=(const FailNth &) = delete;
  static bool hit() { return failed; }
};

}  // namespace vek_alloc_test

void *operator new(std::size_t n) {
  void *p = vek_alloc_test::allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return vek_alloc_test::allocate(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return vek_alloc_test::allocate(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

#endif
