#include "base/protocol/errors.h"
#include "batch/init.h"

#include <cstdio>

int main() {
  if (vkb_init(nullptr) < 0) {
    std::printf("vkb_init failed: %s / %s\n", vk_sysmsg(), vkb_sysmsg());
    return 255;
  }
  return 0;
}
