#ifndef VEK_BASE_RUNTIME_SYSLOG_CAPTURE_TEST_UTIL_H
#define VEK_BASE_RUNTIME_SYSLOG_CAPTURE_TEST_UTIL_H

// For tests of code that logs through vk_syslog: while a SyslogCapture lives,
// the texts handed to the system log are collected in lines() instead of
// reaching the machine's log. The library log starts afresh on both ends, so
// repeat suppression never carries over between cases.

#include <string>
#include <vector>

#include "base/runtime/vk_env_testing.h"
#include "base/runtime/vklog.h"

namespace vk_test {

class SyslogCapture {
 public:
  // With a mask name ("LOG_DEBUG", ...) the log is also opened at that mask.
  explicit SyslogCapture(const char *mask = nullptr) : env_(capturing_env()) {
    vk_resetlog_();
    if (mask != nullptr) _vk_openlog("test", nullptr, 0, mask);
    lines().clear();
  }
  ~SyslogCapture() { vk_resetlog_(); }
  SyslogCapture(const SyslogCapture &) = delete;
  SyslogCapture &operator=(const SyslogCapture &) = delete;

  static std::vector<std::string> &lines() {
    static std::vector<std::string> captured;
    return captured;
  }

 private:
  // The environment in place, with the system log replaced.
  static vkEnv capturing_env() {
    vkEnv env = *vk_env();
    env.openlog = [](const char *, int, int) {};
    env.syslog = [](int, const char *text) { lines().emplace_back(text); };
    env.setlogmask = [](int mask) { return mask; };
    env.closelog = [] {};
    return env;
  }

  ScopedVkEnv env_;
};

}  // namespace vk_test

#endif
