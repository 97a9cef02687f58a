// The batch error number and its texts.
#include "batch/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/protocol/errors.h"
#include "base/runtime/vkerrno.h"
#include "batch/messages.h"

namespace {

// The system's own description of an error number, or null when it has none
// (strerror would invent "Unknown error <n>" instead).
const char *describe_errno(int err) {
  return strerrordesc_np(err);
}

// Owner: vkb_sysmsg. Large enough for the longest table text plus a
// base-library text; longer compositions are cut, never overrun.
char sysmsg_buffer[1024];

}  // namespace

extern "C" {

int vkberrno = 0;

int *vkb_errno(void) { return &vkberrno; }

char *vkb_sysmsg(void) {
  const int err = errno;  // saved before anything below can change it
  const int code = vkberrno;
  if (code < 0 || code >= VKB_NUM_ERRS) {
    std::snprintf(sysmsg_buffer, sizeof sysmsg_buffer,
                  "Unknown batch system error number %d", code);
    return sysmsg_buffer;
  }
  const char *text = vkb_errmsg[code].text;
  if (code == VKBE_SYS_CALL) {
    const char *desc = err > 0 ? describe_errno(err) : nullptr;
    if (desc != nullptr) {
      std::snprintf(sysmsg_buffer, sizeof sysmsg_buffer, "%s: %s", text, desc);
    } else {
      std::snprintf(sysmsg_buffer, sizeof sysmsg_buffer, "%s:%s %d", text,
                    "unknown system error", err);
    }
  } else if (code == VKBE_BASE_LIB) {
    std::snprintf(sysmsg_buffer, sizeof sysmsg_buffer, "%s: %s", text,
                  vk_sysmsg());
  } else {
    std::snprintf(sysmsg_buffer, sizeof sysmsg_buffer, "%s", text);
  }
  errno = err;
  return sysmsg_buffer;
}

void vkb_perror(char *prefix) {
  const char *text = vkb_sysmsg();  // before any output can disturb errno
  if (prefix != nullptr) {
    std::fprintf(stderr, "%s: %s\n", prefix, text);
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
}

char *vkb_sperror(char *prefix) {
  char composed[256];
  if (prefix != nullptr) {
    std::snprintf(composed, sizeof composed, "%s: %s", prefix, vkb_sysmsg());
  } else {
    std::snprintf(composed, sizeof composed, "%s", vkb_sysmsg());
  }
  char *copy = static_cast<char *>(std::malloc(std::strlen(composed) + 1));
  if (copy == nullptr) {
    vkerrno = VKE_MALLOC;
    return nullptr;
  }
  std::strcpy(copy, composed);
  return copy;
}

}  // extern "C"
