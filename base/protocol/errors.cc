// Interim text for vkerrno until the message table lands: the generic form.
#include "base/protocol/errors.h"

#include <cstdio>

extern "C" char *vk_sysmsg(void) {
  static char text[64];
  std::snprintf(text, sizeof text, "Error %d", vkerrno);
  return text;
}
