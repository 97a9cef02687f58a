#ifndef VEK_BATCH_INIT_H
#define VEK_BATCH_INIT_H

#include "batch/errors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the batch library once per process. Returns 0, or -1 with
 * vkberrno (and possibly vkerrno) set. */
int vkb_init(char *appName);

#ifdef __cplusplus
}
#endif

#endif
