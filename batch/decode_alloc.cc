#include "batch/decode_alloc.h"

#include <cstdlib>

#include "batch/decode_alloc_testing.h"

namespace {
// Process-wide like the error numbers: the decoders are not reentrant.
bool alloc_failed = false;
long fail_countdown = 0;  // 0: no injected failure
}  // namespace

void *decode_calloc(size_t n, size_t size) {
  if (fail_countdown > 0 && --fail_countdown == 0) {
    alloc_failed = true;
    return nullptr;
  }
  void *p = std::calloc(n, size);
  if (p == nullptr) alloc_failed = true;
  return p;
}

void decode_alloc_reset() { alloc_failed = false; }

bool decode_alloc_failed() { return alloc_failed; }

void decode_alloc_fail_at(long nth) { fail_countdown = nth > 0 ? nth : 0; }
