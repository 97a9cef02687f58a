// The request engine for the load information daemon is not part of this
// build yet. Until it is, every call fails honestly as if the master's
// daemon could not be located, so callers take their failure paths.
#include "base/protocol/hib.h"
#include "base/runtime/vkerrno.h"

extern "C" int callHib_(int, void *, vekXdrProc, void *, vekXdrProc, char *, int,
                        struct ORNHeader *) {
  vkerrno = 4;  // "Cannot locate master HIB now, try later"
  return -1;
}

extern "C" char *vk_getclustername(void) {
  vkerrno = 4;
  return nullptr;
}
