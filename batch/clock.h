#ifndef VEK_BATCH_CLOCK_H
#define VEK_BATCH_CLOCK_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The batch library supplies the process's time(): the seconds of the
 * current wall-clock time (gettimeofday), also stored through result when
 * given. A simulation may install a clock hook and switch it on; time()
 * then returns the hook's value instead. Nothing in this program does. */
typedef time_t (*vkbClockHook)(void);

/* Installs hook (null removes it) and switches it on (on != 0) or off. */
void vkb_setClockHook(vkbClockHook hook, int on);

#ifdef __cplusplus
}
#endif

#endif
