/*
 * Gives each logging test a private scratch directory, a recording system log, a fixed host name
 * and a settable clock. The hook lambdas installed in SetUp capture nothing and reach shared state
 * through the function-local statics syslog_record, scratch_tmp and fake_now. SetUp clears that
 * state, installs the hooks and the log environment, then resets logging. TearDown resets logging,
 * drops the hooks and removes the directory.
 */
#ifndef VEK_BASE_RUNTIME_LOG_TEST_SUPPORT_H
#define VEK_BASE_RUNTIME_LOG_TEST_SUPPORT_H

// Shared fixture pieces of the logging tests: a recording system log, a
// fixed host name and temporary directory, a settable clock, and a private
// scratch directory removed afterwards.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/runtime/errmsg.h"
#include "base/runtime/errmsg_testing.h"
#include "base/runtime/vk_env_testing.h"
#include "base/runtime/vklog.h"

namespace vk_test {

struct SyslogRecord {
  std::vector<std::pair<int, std::string>> messages;
  std::vector<std::string> idents;
  int opens = 0;
  int closes = 0;
  // Stays -1 until setlogmask is first called; the hook returns the previous value, so the first
  // call gets -1.
  int lastMask = -1;
};

inline SyslogRecord &syslog_record() {
  static SyslogRecord r;
  return r;
}

inline std::string &scratch_tmp() {
  static std::string dir;
  return dir;
}

inline time_t &fake_now() {
  static time_t t = 1700000000;
  return t;
}

class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so pattern then holds the created directory's
    // name.
    char pattern[] = "/tmp/vklogtest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/tmp");
    scratch_tmp() = dir_ + "/tmp";
    syslog_record() = SyslogRecord{};
    fake_now() = 1700000000;

    vkEnv sys = *vk_defaultEnv();
    sys.openlog = [](const char *ident, int, int) {
      ++syslog_record().opens;
      syslog_record().idents.emplace_back(ident);
    };
    sys.syslog = [](int pri, const char *text) { syslog_record().messages.emplace_back(pri, text); };
    sys.setlogmask = [](int mask) {
      int old = syslog_record().lastMask;
      syslog_record().lastMask = mask;
      return old;
    };
    sys.closelog = [] { ++syslog_record().closes; };
    sys.now = [] { return fake_now(); };
    env_.emplace(sys);
    // Static storage keeps env alive after SetUp returns, since vk_setLogEnv receives only its
    // address; the last two hooks stay null.
    static const vkLogEnv env = {
        [] { return scratch_tmp().c_str(); },
        []() -> const char * { return "hostx"; },
        nullptr,
        nullptr,
    };
    vk_setLogEnv(&env);
    vk_resetlog_();
    verrlogReset_();
    setLogVersion("10.2");
  }

  void TearDown() override {
    vk_resetlog_();
    verrlogReset_();
    env_.reset();
    vk_setLogEnv(nullptr);
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing from TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Builds dir/ident.log.hostx, hostx being the fixed host name the log environment returns.
  std::string log_path(const std::string &dir, const char *ident = "prog") {
    return dir + "/" + ident + ".log.hostx";
  }

  std::string dir_;
  std::optional<ScopedVkEnv> env_;
};

}  // namespace vk_test

#endif
