// The configuration reader is not available in this build yet: every call
// fails with "Unable to open file vek.conf" so callers take their error path.
#include "base/protocol/confenv.h"

#include "base/runtime/vkerrno.h"

extern "C" int vk_readconfenv(struct config_param *, char *) {
  vkerrno = 24;
  return -1;
}
