// The process's time routine, with the simulation clock hook.
#include "batch/clock.h"

#include <sys/time.h>

#include "base/runtime/vk_env.h"

namespace {
// Owned here; set only through vkb_setClockHook.
vkbClockHook clockHook = nullptr;
bool clockHookOn = false;
}  // namespace

extern "C" {

void vkb_setClockHook(vkbClockHook hook, int on) {
  clockHook = hook;
  clockHookOn = on != 0;
}

time_t time(time_t *result) noexcept {
  time_t now;
  if (clockHook != nullptr && clockHookOn) {
    now = clockHook();
  } else {
    struct timeval tv;
    vk_env()->nowTv(&tv);
    now = tv.tv_sec;
  }
  if (result != nullptr) *result = now;
  return now;
}

}  // extern "C"
