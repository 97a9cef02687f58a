#ifndef VEK_BATCH_DECODE_ALLOC_TESTING_H
#define VEK_BATCH_DECODE_ALLOC_TESTING_H

// Test-only: make a decoder allocation fail.

// The nth following decode_calloc (1-based) fails; 0 switches this off.
void decode_alloc_fail_at(long nth);

#endif
