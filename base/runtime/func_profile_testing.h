#ifndef VEK_BASE_RUNTIME_FUNC_PROFILE_TESTING_H
#define VEK_BASE_RUNTIME_FUNC_PROFILE_TESTING_H

/* Test-only entry points of the function profiler. */

#include "base/runtime/func_profile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Switches the profiler off, stops and joins the dump thread, discards all
 * records and names and restores the defaults, so the next enabling is a
 * first one. No other thread may be inside the profiler meanwhile. */
void funcProfile_reset_(void);

/* Replaces the per-thread CPU clock (user and system microseconds of the
 * calling thread; 0 or -1). Null restores getrusage(RUSAGE_THREAD). Install
 * it before any thread enters the profiler. */
void funcProfile_setCpuClock_(int (*clock)(long long *userUs, long long *sysUs));

#ifdef __cplusplus
}
#endif

#endif
