#ifndef VEK_BASE_PROTOCOL_HEADER_TESTING_H
#define VEK_BASE_PROTOCOL_HEADER_TESTING_H

/* Test-only control of the strict-checking decision. */

#ifdef __cplusplus
extern "C" {
#endif

/* -1 forgets the decision so that the next call reads the configuration
 * again; 0 or 1 forces it. */
void vek_set_strict_checking_for_testing(int mode);

#ifdef __cplusplus
}
#endif

#endif
