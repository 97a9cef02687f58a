#ifndef VEK_BATCH_DECODE_ALLOC_H
#define VEK_BATCH_DECODE_ALLOC_H

#include <cstddef>

// Allocation used by the reply decoders for every record and array they
// build. It remembers whether an allocation failed since the last reset, so
// that a failed decode can be reported as "Cannot allocate memory" rather
// than as a malformed reply, and tests can make the Nth allocation fail
// (decode_alloc_testing.h) to walk every allocation-failure path.

// Zero-filled allocation of n elements of size bytes; null (and the failure
// remembered) when it fails or when n * size overflows.
void *decode_calloc(size_t n, size_t size);
// Forgets an earlier failure.
void decode_alloc_reset();
// True when an allocation failed since the last reset.
bool decode_alloc_failed();

#endif
