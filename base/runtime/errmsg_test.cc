/*
 * Checks the error texts and the log line writer. It covers vk_sysmsg over table rows, null rows,
 * out-of-range codes, the errno suffix of system-call codes and the master-down switch, plus
 * vk_perror and err_str_'s directive precedence and truncation. It also covers verrlog_'s layout,
 * repeat suppression, truncation and estimator modes. LineWriter captures output through
 * open_memstream and rebuilds the time and pid prefix itself; the expected lines assume
 * LogFixture's fake clock and a log version reading "10.2" until setLogVersion changes it.
 */
#include "base/runtime/errmsg.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/runtime/log_test_support.h"

namespace {

using vk_test::LogFixture;

// Sets both error numbers, reads the text and fails if vk_sysmsg left errno different from what
// was set.
std::string sysmsg_for(int code, int err) {
  vkerrno = code;
  errno = err;
  std::string s = vk_sysmsg();
  EXPECT_EQ(errno, err) << "vk_sysmsg changed errno";
  return s;
}

// Mixes normal rows with null rows (65, 107, 112, 130, 131), the last row (151), the first code
// past the table (152), a negative code and a far larger one.
TEST(SysMsg, TableTexts) {
  struct Case {
    int code;
    const char *want;
  } cases[] = {
      {0, "Error 0"},
      {1, "XDR operation error"},
      {3, "Bad arguments"},
      {5, "HIB is down; try later"},
      {23, "Memory allocation failed"},
      {64, "Bad index name list"},
      {65, "Error 65"},
      {68, "Bad syntax in vek.conf"},
      {102, "Master HIB is down; try later"},
      {107, "Error 107"},
      {112, "Error 112"},
      {123, "ORN_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore "
            "unresolvable host."},
      {130, "Error 130"},
      {131, "Error 131"},
      {136, ""},
      {142, "Incorrect condensed host specification"},
      {148, "You cannot specify a number of hosts with -m option that exceeds "
            "the value of VKB_MAX_ASKED_HOSTS_NUMBER in vek.conf"},
      {151, "Hib failed to initialize cpu binding information"},
      {152, "Error 152"},
      {-1, "Error -1"},
      {10027, "Error 10027"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sysmsg_for(c.code, 0), c.want) << c.code;
  }
}

TEST(SysMsg, SystemCallCodesAddTheSystemError) {
  const int syscallCodes[] = {2, 7, 8, 20, 48, 53, 63, 69, 70, 71, 76, 77, 86, 99};
  for (int code : syscallCodes) {
    vkerrno = code;
    errno = 0;
    // With errno 0 the positive-errno check fails, so every syscall code ends in ": unknown system
    // error 0"; stripping that suffix leaves the bare table text.
    std::string base = sysmsg_for(code, 0);
    ASSERT_NE(base.find(": unknown system error 0"), std::string::npos) << code;
    std::string text = base.substr(0, base.size() - std::strlen(": unknown system error 0"));
    EXPECT_EQ(sysmsg_for(code, ECONNREFUSED), text + ": " + strerror(ECONNREFUSED));
    // 98765 is unknown to strerrordesc_np and -4 fails the positive check; both take the numeric
    // form.
    EXPECT_EQ(sysmsg_for(code, 98765), text + ": unknown system error 98765");
    EXPECT_EQ(sysmsg_for(code, -4), text + ": unknown system error -4");
  }
  EXPECT_EQ(sysmsg_for(70, ECONNREFUSED), "A connect sys call failed: Connection refused");
  // Other codes never mention errno.
  EXPECT_EQ(sysmsg_for(3, ECONNREFUSED), "Bad arguments");
}

// Only code 5 changes; the flag is cleared again so later tests see the normal text.
TEST(SysMsg, MasterDownChangesCodeFive) {
  setMasterHibDown_(1);
  EXPECT_EQ(sysmsg_for(5, 0), "Master HIB is down; try later");
  EXPECT_EQ(sysmsg_for(4, 0), "Cannot locate master HIB now, try later");
  setMasterHibDown_(0);
  EXPECT_EQ(sysmsg_for(5, 0), "HIB is down; try later");
}

TEST(Perror, WritesPrefixAndText) {
  struct Case {
    const char *prefix;
    const char *want;
  } cases[] = {{"vkb_init", "vkb_init: Bad arguments\n"},
               {nullptr, "Bad arguments\n"}};
  for (const Case &c : cases) {
    vkerrno = VKE_BAD_ARGS;
    // Captures standard error to check the prefix form and the form without a prefix.
    testing::internal::CaptureStderr();
    vk_perror(c.prefix);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
  }
}

TEST(ErrStr, DirectivePrecedenceAndFirstOnly) {
  vkerrno = VKE_MALLOC;
  const std::string refused = strerror(ECONNREFUSED);
  struct Case {
    const char *format;
    std::string want;
  } cases[] = {
      {"a %M b", "a Memory allocation failed b"},
      {"%m and %m", refused + " and %m"},
      {"%k!", refused + "!"},
      {"%m %M", "%m Memory allocation failed"},
      {"%k %m", "%k " + refused},
      {"%M%M", "Memory allocation failed%M"},
  };
  char buf[VK_ERRBUF_SIZE];
  for (const Case &c : cases) {
    const char *got = err_str_(ECONNREFUSED, c.format, buf);
    EXPECT_EQ(got, buf) << c.format;
    EXPECT_EQ(std::string(got), c.want) << c.format;
  }
  const char *plain = "no directive %d %s";
  // Without a directive the same pointer comes back, and %d and %s are left for the later
  // formatting.
  EXPECT_EQ(err_str_(ECONNREFUSED, plain, buf), plain);
  EXPECT_STREQ(err_str_(98765, "x %m", buf), "x error 98765");
}

TEST(ErrStr, LongFormatsAreCut) {
  std::string fmt = std::string(VK_ERRBUF_SIZE * 2, 'a') + "%m";
  char buf[VK_ERRBUF_SIZE + 8];
  // buf is 8 bytes larger than VK_ERRBUF_SIZE and filled with 'Z'. The cut result is
  // VK_ERRBUF_SIZE - 1 characters and the byte after the limit is unchanged.
  std::memset(buf, 'Z', sizeof buf);
  const char *got = err_str_(ECONNREFUSED, fmt.c_str(), buf);
  EXPECT_EQ(std::strlen(got), static_cast<size_t>(VK_ERRBUF_SIZE - 1));
  EXPECT_EQ(buf[VK_ERRBUF_SIZE], 'Z');
}

// Writes one line through verrlog_ into a string.
class LineWriter : public LogFixture {
 protected:
  std::string write(int level, const char *fmt, ...) {
    char *data = nullptr;
    size_t size = 0;
    // data and size are valid only after fclose, which is why the stream is closed before they are
    // read.
    FILE *fp = open_memstream(&data, &size);
    va_list ap;
    va_start(ap, fmt);
    verrlog_(level, fp, fmt, ap);
    va_end(ap);
    std::fclose(fp);
    std::string out(data, size);
    std::free(data);
    return out;
  }
  static std::string prefix(time_t t) {
    char buf[64];
    struct tm tm;
    localtime_r(&t, &tm);
    // Same date format as vk_logTime_, followed by the pid and a space.
    strftime(buf, sizeof buf, "%b %d %H:%M:%S %Y", &tm);
    return std::string(buf) + " " + std::to_string(getpid()) + " ";
  }
};

TEST_F(LineWriter, LineLayouts) {
  const time_t t = vk_test::fake_now();
  EXPECT_EQ(write(3, "hello %s", "world"), prefix(t) + "3 10.2 hello world\n");
  EXPECT_EQ(write(-1, "negative"), prefix(t) + "10.2 negative\n");
  setLogVersion("9.8.7");
  // LOG_DEBUG1 prints as its numeric value, 8 here.
  EXPECT_EQ(write(LOG_DEBUG1, "%d", 5), prefix(t) + "8 9.8.7 5\n");
}

TEST_F(LineWriter, RepeatsAreCountedAndReported) {
  const time_t t0 = vk_test::fake_now();
  EXPECT_EQ(write(3, "same"), prefix(t0) + "3 10.2 same\n");
  vk_test::fake_now() = t0 + 10;
  EXPECT_EQ(write(3, "same"), "");
  vk_test::fake_now() = t0 + 20;
  EXPECT_EQ(write(3, "same"), "");
  vk_test::fake_now() = t0 + 30;
  EXPECT_EQ(write(3, "different"),
            prefix(t0 + 20) + "Last message repeated 2 time(s).\n" +
                prefix(t0 + 30) + "3 10.2 different\n");
  // Ten minutes after the last written line the same text is written again.
  vk_test::fake_now() = t0 + 30 + 599;
  // 599 seconds after the last written line (t0+30) the window still holds, so the text is only
  // counted.
  EXPECT_EQ(write(3, "different"), "");
  vk_test::fake_now() = t0 + 30 + 600;
  // At exactly 600 seconds the strict comparison fails. The repeat line carries the suppressed
  // call's time, t0+629.
  EXPECT_EQ(write(3, "different"),
            prefix(t0 + 629) + "Last message repeated 1 time(s).\n" +
                prefix(t0 + 630) + "3 10.2 different\n");
}

TEST_F(LineWriter, ExpandsErrnoDirectivesWithTheErrnoOnEntry) {
  // The expected text uses ENOENT, and errno must still be ENOENT afterwards.
  errno = ENOENT;
  EXPECT_EQ(write(3, "open: %m"),
            prefix(vk_test::fake_now()) + "3 10.2 open: " + strerror(ENOENT) + "\n");
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(LineWriter, LongMessagesAreCut) {
  std::string big(VK_ERRBUF_SIZE * 2, 'm');
  std::string line = write(3, "%s", big.c_str());
  std::string head = prefix(vk_test::fake_now()) + "3 10.2 ";
  // vsnprintf cuts the message at VK_ERRBUF_SIZE - 1 characters, then the newline follows.
  EXPECT_EQ(line, head + std::string(VK_ERRBUF_SIZE - 1, 'm') + "\n");
}

TEST_F(LineWriter, EstimatorModes) {
  setEstimatorLogMode(1);
  // The mode is chosen when set: the mask lacks LOG_DEBUG here, so any non-zero argument gives 1.
  EXPECT_EQ(getEstimatorLogMode(), 1);  // mask without LOG_DEBUG
  EXPECT_EQ(write(3, "plain"), prefix(vk_test::fake_now()) + "3 10.2 plain\n");
  _vk_openlog("prog", "", 1, "LOG_DEBUG");
  // After the log is opened with LOG_DEBUG in the mask, a non-zero argument such as 7 selects 2.
  setEstimatorLogMode(7);
  EXPECT_EQ(getEstimatorLogMode(), 2);
  std::string line = write(3, "detailed");
  std::string head = prefix(vk_test::fake_now()) + "3 10.2 <";
  ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
  size_t close = line.find("> detailed\n");
  ASSERT_NE(close, std::string::npos) << line;
  std::string stamp = line.substr(head.size(), close - head.size());
  size_t dot = stamp.find('.');
  ASSERT_NE(dot, std::string::npos);
  // The stamp has the form "<seconds.micro>", with the fraction printed as six digits.
  EXPECT_EQ(stamp.size() - dot - 1, 6u) << stamp;  // microseconds
  // Turned off again so later tests write plain lines.
  setEstimatorLogMode(0);
  EXPECT_EQ(getEstimatorLogMode(), 0);
}

TEST_F(LineWriter, QueryLine) {
  char *data = nullptr;
  size_t size = 0;
  FILE *fp = open_memstream(&data, &size);
  setQueryLogSuffix_("sfx");
  auto call = [fp](const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    verrlogQuery_(fp, fmt, ap);
    va_end(ap);
  };
  call("q %d", 1);
  // Query lines are never suppressed, so the identical second call is written too.
  call("q %d", 1);  // no repeat suppression for queries
  // A null suffix restores the empty suffix for later tests.
  setQueryLogSuffix_(nullptr);
  std::fclose(fp);
  std::string got(data, size);
  std::free(data);
  char t[64];
  time_t now = vk_test::fake_now();
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(t, sizeof t, "%b %d %H:%M:%S %Y", &tm);
  std::string line = std::string(t) + " q 1 sfx\n";
  EXPECT_EQ(got, line + line);
}

}  // namespace
