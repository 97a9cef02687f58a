#ifndef VEK_BASE_RUNTIME_ERRMSG_TESTING_H
#define VEK_BASE_RUNTIME_ERRMSG_TESTING_H

/* Test-only control of the message writer. */

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the previous message and its repeat count. */
void verrlogReset_(void);

#ifdef __cplusplus
}
#endif

#endif
