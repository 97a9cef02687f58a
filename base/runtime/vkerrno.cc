/*
 * Defines the process-wide error number, which starts at zero.
 */
#include "base/runtime/vkerrno.h"

extern "C" {
int vkerrno = 0;
}
