/*
 * Checks that time() gives the hook's value only when a hook is installed and switched on,
 * otherwise the wall-clock seconds, and always stores the same value through its argument.
 */
#include "batch/clock.h"

#include <gtest/gtest.h>
#include <sys/time.h>

namespace {

time_t fixed_clock() { return 1234567; }

TEST(BatchClock, WallClockUnlessAHookIsSwitchedOn) {
  struct Case {
    vkbClockHook hook;
    int on;
    bool wantHook;
  } cases[] = {{nullptr, 0, false}, {fixed_clock, 0, false}, {fixed_clock, 1, true},
               {nullptr, 1, false}};
  for (const Case &c : cases) {
    vkb_setClockHook(c.hook, c.on);
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    time_t stored = -1;
    const time_t got = time(&stored);
    gettimeofday(&after, nullptr);
    EXPECT_EQ(stored, got);
    if (c.wantHook) {
      EXPECT_EQ(got, 1234567);
    } else {
      EXPECT_GE(got, before.tv_sec);
      EXPECT_LE(got, after.tv_sec);
    }
    EXPECT_EQ(time(nullptr) == 1234567, c.wantHook);
  }
  // Leaves the hook removed and off for later tests.
  vkb_setClockHook(nullptr, 0);
}

}  // namespace
