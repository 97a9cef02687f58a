#ifndef VEK_BASE_RUNTIME_MSG_HEADER_TESTING_H
#define VEK_BASE_RUNTIME_MSG_HEADER_TESTING_H

/* Test-only control of the reference-number counter. */

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the counter as if getRefNum_ had just returned v; a negative v forgets
 * it, so that the next call seeds it again. */
void vek_set_refnum_for_testing(short v);

#ifdef __cplusplus
}
#endif

#endif
