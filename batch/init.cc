#include "batch/init.h"

#include "base/runtime/vkerrno.h"

extern "C" int vkb_init(char *) {
  vkerrno = 24;
  vkberrno = 53;
  return -1;
}
