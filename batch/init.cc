// Batch library start-up is not available in this build yet: vkb_init fails
// with "Failed in reading the configuration file" (53) and a base-library
// cause, so the collector stops at its start-up failure message.
#include "batch/init.h"

#include <cstdio>

#include "base/runtime/vkerrno.h"

extern "C" {

int vkberrno = 0;

int vkb_init(char *) {
  vkerrno = 24;
  vkberrno = 53;
  return -1;
}

int *vkb_errno(void) { return &vkberrno; }

char *vkb_sysmsg(void) {
  static char text[64];
  std::snprintf(text, sizeof text, "Unknown batch system error number %d", vkberrno);
  return text;
}

}  // extern "C"
