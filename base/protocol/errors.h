#ifndef VEK_BASE_PROTOCOL_ERRORS_H
#define VEK_BASE_PROTOCOL_ERRORS_H

/* Error numbers of the base library. vkerrno, its texts (vk_sysmsg,
 * vk_perror) and the log line writer live in the runtime layer because the
 * containers and the logging below this layer use them; this header adds
 * the translation of load information daemon reply statuses. */

#include "base/runtime/errmsg.h"
#include "base/runtime/vkerrno.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets vkerrno from the status of a load information daemon reply and
 * returns the new value. Known statuses map to their codes; any other
 * status s gives 10000 + s (which reads "Error <code>"). */
int err_return_(int status);

#ifdef __cplusplus
}
#endif

#endif
