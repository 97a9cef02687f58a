#ifndef VEK_BASE_PROTOCOL_ERRORS_H
#define VEK_BASE_PROTOCOL_ERRORS_H

#include "base/runtime/vkerrno.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Text for the current vkerrno, in static storage valid until the next call. */
char *vk_sysmsg(void);

#ifdef __cplusplus
}
#endif

#endif
