/*
 * Exercises the client log through its public calls and checks the exact lines it leaves in files,
 * on standard error and in the recorded system-log calls. Most tests open the log under the
 * per-test directory dir_, send messages with vk_syslog and compare against file_line, which
 * rebuilds a line from the fake clock, the process id and the level. The expectations show that
 * the temporary directory used for fallback is dir_/tmp. Tests that install a vkLogEnv or change
 * rotation, class or environment settings put them back afterwards so later tests see the
 * defaults.
 */
#include "base/runtime/vklog.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/runtime/log_test_support.h"

namespace {

namespace fs = std::filesystem;
using vk_test::LogFixture;
using vk_test::syslog_record;

// Formats a time the way the log does: local time as month, day, clock time and year, for example
// "Mar 05 14:07:09 2021".
std::string time_text(time_t t) {
  char buf[64];
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%b %d %H:%M:%S %Y", &tm);
  return buf;
}

// The exact file line for a message written at the fake time.
std::string file_line(int level, const std::string &msg) {
  // Line layout is time, pid, level number, a fixed text and the message, separated by single
  // blanks; the query log uses only time_text, since its lines carry no pid or level.
  return time_text(vk_test::fake_now()) + " " + std::to_string(getpid()) + " " +
         std::to_string(level) + " 10.2 " + msg;
}

// Each mask sets bits 0 through the level: LOG_WARNING (4) gives (1 << 5) - 1 = 31 and LOG_DEBUG3
// (10) gives 2047; null, empty and unknown names all give 31.
TEST(LogMask, NamesAndMessages) {
  struct Case {
    const char *name;
    int mask;
    const char *message;  // null: none
  } cases[] = {
      {"LOG_EMERG", 1, nullptr},      {"LOG_ALERT", 3, nullptr},
      {"LOG_CRIT", 7, nullptr},       {"LOG_ERR", 15, nullptr},
      {"LOG_WARNING", 31, nullptr},   {"LOG_NOTICE", 63, nullptr},
      {"LOG_INFO", 127, nullptr},     {"LOG_DEBUG", 255, nullptr},
      {"LOG_DEBUG1", 511, nullptr},   {"LOG_DEBUG2", 1023, nullptr},
      {"LOG_DEBUG3", 2047, nullptr},  {nullptr, 31, nullptr},
      {"", 31, nullptr},
      {"LOG_TRACE", 255,
       "Hib not supported the log mask setting of LOG_TRACE. The log mask has "
       "now been automatically set to LOG_DEBUG."},
      {"LOG_BOGUS", 31,
       "Invalid log mask LOG_BOGUS defined in the vek.conf file, system will "
       "default to LOG_WARNING. To change the log mask, modify the "
       "VEK_LOG_MASK setting in the vek.conf file."},
      {"log_info", 31,
       "Invalid log mask log_info defined in the vek.conf file, system will "
       "default to LOG_WARNING. To change the log mask, modify the "
       "VEK_LOG_MASK setting in the vek.conf file."},
  };
  for (const Case &c : cases) {
    // The non-null starting value proves that getLogMask writes null itself rather than leaving
    // msg untouched.
    char *msg = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(getLogMask(&msg, c.name), c.mask) << (c.name ? c.name : "null");
    if (c.message == nullptr) {
      EXPECT_EQ(msg, nullptr);
    } else {
      ASSERT_NE(msg, nullptr);
      EXPECT_STREQ(msg, c.message);
    }
  }
}

// A non-zero ornMode hook changes only the file and key named in the warning, not the resulting
// mask.
TEST(LogMask, OrnModeNamesItsOwnFileAndKey) {
  static const vkLogEnv orn = {nullptr, nullptr, [] { return 1; }, nullptr};
  vk_setLogEnv(&orn);
  char *msg = nullptr;
  EXPECT_EQ(getLogMask(&msg, "X"), 31);
  // Restored before the ASSERT, because a failing ASSERT returns at once and would otherwise leave
  // ORN mode on for later tests.
  vk_setLogEnv(nullptr);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg,
               "Invalid log mask X defined in the orn.conf file, system will "
               "default to LOG_WARNING. To change the log mask, modify the "
               "ORN_LOG_MASK setting in the orn.conf file.");
}

TEST_F(LogFixture, FileGetsMessagesInTheMaskOnly) {
  // Only the part of the ident after the last '/' names the file, so "/usr/sbin/prog" writes to
  // log_path(dir_).
  _vk_openlog("/usr/sbin/prog", dir_.c_str(), 0, "LOG_INFO");
  EXPECT_EQ(vk_logDestination(), VK_LOGDEST_FILE);
  EXPECT_EQ(std::string(vk_logFilePath()), log_path(dir_));
  vk_syslog(LOG_DEBUG, "dropped %d", 1);
  vk_syslog(LOG_INFO, "kept %d", 2);
  vk_syslog(LOG_DEBUG2, "dropped too");
  EXPECT_EQ(lines_of(log_path(dir_)),
            (std::vector<std::string>{file_line(LOG_INFO, "kept 2")}));
  // While the file can be written, the system log receives nothing.
  EXPECT_TRUE(syslog_record().messages.empty());
}

// The file's permission bits depend on the mask at open time: 0644 for LOG_WARNING, 0666 for the
// debug levels, and 0666 for ident "kxd" even under LOG_INFO.
TEST_F(LogFixture, FileModeFollowsTheMask) {
  struct Case {
    const char *mask;
    const char *ident;
    mode_t mode;
  } cases[] = {{"LOG_WARNING", "a", 0644}, {"LOG_DEBUG", "b", 0666},
               {"LOG_DEBUG3", "c", 0666},  {"LOG_INFO", "kxd", 0666}};
  for (const Case &c : cases) {
    _vk_openlog(c.ident, dir_.c_str(), 0, c.mask);
    struct stat st;
    ASSERT_EQ(stat(log_path(dir_, c.ident).c_str(), &st), 0) << c.ident;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.ident;
  }
}

// The warning about a bad name is written after the log is open, so it lands in the file as its
// only line and at LOG_ERR, while the mask falls back to 31.
TEST_F(LogFixture, InvalidMaskIsReportedOnceAtErrorLevel) {
  _vk_openlog("prog", dir_.c_str(), 0, "NOPE");
  EXPECT_EQ(vk_logMask(), 31);
  std::vector<std::string> lines = lines_of(log_path(dir_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            file_line(LOG_ERR,
                      "Invalid log mask NOPE defined in the vek.conf file, "
                      "system will default to LOG_WARNING. To change the log "
                      "mask, modify the VEK_LOG_MASK setting in the vek.conf "
                      "file."));
}

TEST_F(LogFixture, MissingLogDirectoryFallsBackToTheTemporaryDirectory) {
  // The missing log directory is not created; the file goes to the temporary directory instead.
  _vk_openlog("prog", (dir_ + "/nonexistent").c_str(), 0, "LOG_INFO");
  EXPECT_EQ(vk_logDestination(), VK_LOGDEST_FILE);
  vk_syslog(LOG_ERR, "to tmp");
  EXPECT_EQ(lines_of(log_path(dir_ + "/tmp")),
            (std::vector<std::string>{file_line(LOG_ERR, "to tmp")}));
  EXPECT_FALSE(fs::exists(dir_ + "/nonexistent"));
}

// A symbolic link (dangling or not) or a second hard link can be opened but is refused, so the
// message goes to the system log; a directory cannot be opened at all, so the temporary directory
// is tried and used.
TEST_F(LogFixture, RefusedFilesSendMessagesToTheSystemLog) {
  struct Case {
    const char *name;
    void (*prepare)(const std::string &path, const std::string &dir);
    bool toTmp;  // an object that cannot even be opened: temporary dir
  } cases[] = {
      {"symbolic link",
       [](const std::string &path, const std::string &dir) {
         std::ofstream(dir + "/target") << "";
         fs::create_symlink(dir + "/target", path);
       },
       false},
      {"dangling symbolic link",
       [](const std::string &path, const std::string &dir) {
         fs::create_symlink(dir + "/nowhere", path);
       },
       false},
      {"hard link",
       [](const std::string &path, const std::string &dir) {
         std::ofstream(dir + "/other") << "";
         fs::create_hard_link(dir + "/other", path);
       },
       false},
      {"directory",
       [](const std::string &path, const std::string &) {
         fs::create_directory(path);
       },
       true},
  };
  // Each case starts from a clean state: the fallback file and the syslog record are cleared and
  // vk_resetlog_ drops the previous case's destination.
  for (const Case &c : cases) {
    std::string logDir = dir_ + "/" + c.name;
    fs::create_directory(logDir);
    c.prepare(log_path(logDir), logDir);
    fs::remove(log_path(dir_ + "/tmp"));
    syslog_record() = vk_test::SyslogRecord{};
    vk_resetlog_();
    _vk_openlog("prog", logDir.c_str(), 0, "LOG_INFO");
    vk_syslog(LOG_WARNING, "message %s", c.name);
    if (c.toTmp) {
      EXPECT_EQ(vk_logDestination(), VK_LOGDEST_FILE) << c.name;
      EXPECT_EQ(std::string(vk_logFilePath()), log_path(dir_ + "/tmp"));
      EXPECT_EQ(lines_of(log_path(dir_ + "/tmp")),
                (std::vector<std::string>{
                    file_line(LOG_WARNING, std::string("message ") + c.name)}));
      EXPECT_TRUE(syslog_record().messages.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(vk_logDestination(), VK_LOGDEST_SYSLOG) << c.name;
    EXPECT_STREQ(vk_logFilePath(), "") << c.name;
    EXPECT_FALSE(fs::exists(log_path(dir_ + "/tmp"))) << c.name;
    // The system log is opened with the LOG_INFO mask, 127.
    EXPECT_EQ(syslog_record().lastMask, 127) << c.name;
    ASSERT_FALSE(syslog_record().idents.empty());
    EXPECT_EQ(syslog_record().idents.back(), "prog");
    ASSERT_EQ(syslog_record().messages.size(), 1u) << c.name;
    EXPECT_EQ(syslog_record().messages[0],
              std::make_pair(LOG_WARNING, std::string("message ") + c.name));
    // The link targets must stay empty, and the dangling link's target must not be created, so
    // nothing was written through a link.
    for (const char *f : {"/target", "/other"}) {
      if (fs::is_regular_file(logDir + f)) {
        EXPECT_EQ(fs::file_size(logDir + f), 0u) << "wrote through a link";
      }
    }
    EXPECT_FALSE(fs::exists(logDir + "/nowhere")) << "created a link target";
  }
}

// With a directory at both the log path and the fallback path, no file can be opened and the log
// falls back to the system log.
TEST_F(LogFixture, UnopenableFileInBothPlacesMeansSystemLog) {
  fs::create_directory(log_path(dir_));
  fs::create_directory(log_path(dir_ + "/tmp"));
  _vk_openlog("prog", dir_.c_str(), 0, nullptr);
  EXPECT_EQ(vk_logDestination(), VK_LOGDEST_SYSLOG);
  vk_syslog(LOG_ERR, "x");
  EXPECT_EQ(syslog_record().messages.size(), 1u);
}

// Since the file is reopened for each message, removing it between messages just makes the next
// message create it again with only its own line.
TEST_F(LogFixture, RemovedFileIsCreatedAgain) {
  _vk_openlog("prog", dir_.c_str(), 0, nullptr);
  vk_syslog(LOG_ERR, "first");
  ASSERT_TRUE(fs::remove(log_path(dir_)));
  vk_syslog(LOG_ERR, "second");
  EXPECT_EQ(lines_of(log_path(dir_)),
            (std::vector<std::string>{file_line(LOG_ERR, "second")}));
}

// Replacing the file by a symbolic link sends the next message to the system log; once the link is
// gone the following message goes back to the file and the system log is closed, which the close
// count checks.
TEST_F(LogFixture, FileFallsBackToSystemLogAndReturns) {
  _vk_openlog("prog", dir_.c_str(), 0, nullptr);
  vk_syslog(LOG_ERR, "one");
  std::string path = log_path(dir_);
  fs::rename(path, dir_ + "/moved");
  fs::create_symlink(dir_ + "/moved", path);
  vk_syslog(LOG_ERR, "two");
  EXPECT_EQ(vk_logDestination(), VK_LOGDEST_SYSLOG);
  ASSERT_EQ(syslog_record().messages.size(), 1u);
  EXPECT_EQ(syslog_record().messages[0].second, "two");
  fs::remove(path);
  int closesBefore = syslog_record().closes;
  vk_syslog(LOG_ERR, "three");
  EXPECT_EQ(vk_logDestination(), VK_LOGDEST_FILE);
  EXPECT_GT(syslog_record().closes, closesBefore);
  EXPECT_EQ(lines_of(path),
            (std::vector<std::string>{file_line(LOG_ERR, "three")}));
  EXPECT_EQ(lines_of(dir_ + "/moved"),
            (std::vector<std::string>{file_line(LOG_ERR, "one")}));
}

// A null log directory selects the system log. Identical messages are held back: 11 calls of
// "same" send one, the 12th sends a second, and a different message in between lets the next
// "same" through at once.
TEST_F(LogFixture, SystemLogHoldsBackRepeats) {
  _vk_openlog("prog", nullptr, 0, nullptr);
  ASSERT_EQ(vk_logDestination(), VK_LOGDEST_SYSLOG);
  for (int i = 0; i < 11; ++i) vk_syslog(LOG_ERR, "same");
  EXPECT_EQ(syslog_record().messages.size(), 1u);
  vk_syslog(LOG_ERR, "same");
  EXPECT_EQ(syslog_record().messages.size(), 2u);
  vk_syslog(LOG_ERR, "other");
  vk_syslog(LOG_ERR, "same");
  ASSERT_EQ(syslog_record().messages.size(), 4u);
  EXPECT_EQ(syslog_record().messages[3].second, "same");
  // Every message is sent between an open and a close.
  EXPECT_EQ(syslog_record().closes, 4);
}

// An empty log directory also means the system log, where levels above LOG_DEBUG are sent as
// LOG_DEBUG.
TEST_F(LogFixture, SystemLogCapsDebugLevels) {
  _vk_openlog("prog", "", 0, "LOG_DEBUG3");
  vk_syslog(LOG_DEBUG3, "deep");
  vk_syslog(LOG_NOTICE, "notice");
  ASSERT_EQ(syslog_record().messages.size(), 2u);
  EXPECT_EQ(syslog_record().messages[0], std::make_pair(LOG_DEBUG, std::string("deep")));
  EXPECT_EQ(syslog_record().messages[1].first, LOG_NOTICE);
}

// Standard error gets the same line as a file, plus a newline; masked messages are dropped and no
// log file is created.
TEST_F(LogFixture, StandardErrorDestination) {
  _vk_openlog("prog", dir_.c_str(), 1, "LOG_ERR");
  EXPECT_EQ(vk_logDestination(), VK_LOGDEST_STDERR);
  testing::internal::CaptureStderr();
  vk_syslog(LOG_ERR, "to %s", "stderr");
  vk_syslog(LOG_WARNING, "masked");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, file_line(LOG_ERR, "to stderr") + "\n");
  EXPECT_FALSE(fs::exists(log_path(dir_)));
}

// %m expands the errno the caller had, and vk_syslog leaves errno as it found it; %M expands the
// text of vkerrno.
TEST_F(LogFixture, ErrnoDirectivesUseTheCallersErrno) {
  _vk_openlog("prog", dir_.c_str(), 0, nullptr);
  errno = ECONNREFUSED;
  vk_syslog(LOG_ERR, "connect: %m (%d)", 7);
  EXPECT_EQ(errno, ECONNREFUSED);
  vkerrno = VKE_MALLOC;
  vk_syslog(LOG_ERR, "call failed: %M");
  EXPECT_EQ(lines_of(log_path(dir_)),
            (std::vector<std::string>{
                file_line(LOG_ERR, "connect: Connection refused (7)"),
                file_line(LOG_ERR, "call failed: Memory allocation failed")}));
}

// The query and performance logs are written even while the main log goes to standard error; the
// query suffix is added after the message with a blank.
TEST_F(LogFixture, QueryAndPerformanceLogsKeepTheMainDestination) {
  _vk_openlog("prog", dir_.c_str(), 1, nullptr);
  _vk_openqlog("prog", dir_.c_str(), nullptr);
  _vk_openperflog("prog", dir_.c_str(), nullptr);
  EXPECT_EQ(vk_logDestination(), VK_LOGDEST_STDERR);
  setQueryLogSuffix_("[q]");
  vk_querylog("query %d", 5);
  setQueryLogSuffix_("");
  vk_perflog(LOG_ERR, "perf %d", 6);
  EXPECT_EQ(lines_of(dir_ + "/prog.querylog.hostx"),
            (std::vector<std::string>{time_text(vk_test::fake_now()) +
                                      " query 5 [q]"}));
  EXPECT_EQ(lines_of(dir_ + "/prog.perflog.hostx"),
            (std::vector<std::string>{file_line(LOG_ERR, "perf 6")}));
}

// Each extra log is named after the ident given to its own open call, and the main log's path is
// left unchanged.
TEST_F(LogFixture, QueryAndPerformanceLogsAreNamedAfterTheirOwnProgram) {
  _vk_openlog("/sbin/main", dir_.c_str(), 0, nullptr);
  _vk_openqlog("/opt/bin/qprog", dir_.c_str(), nullptr);
  _vk_openperflog("pprog", dir_.c_str(), nullptr);
  vk_querylog("q");
  vk_perflog(LOG_ERR, "p");
  EXPECT_EQ(lines_of(dir_ + "/qprog.querylog.hostx").size(), 1u);
  EXPECT_EQ(lines_of(dir_ + "/pprog.perflog.hostx"),
            (std::vector<std::string>{file_line(LOG_ERR, "p")}));
  EXPECT_FALSE(fs::exists(dir_ + "/main.querylog.hostx"));
  EXPECT_EQ(std::string(vk_logFilePath()), log_path(dir_, "main"));
}

// Without a host name no file name can be built, so the system log is used and nothing is created
// in the temporary directory.
TEST_F(LogFixture, NoHostNameMeansSystemLog) {
  static const vkLogEnv noHost = {nullptr, []() -> const char * { return nullptr; },
                                  nullptr, nullptr};
  vk_setLogEnv(&noHost);
  _vk_openlog("prog", dir_.c_str(), 0, nullptr);
  EXPECT_EQ(vk_logDestination(), VK_LOGDEST_SYSLOG);
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
}

// Names must match exactly: "bogus", "LC_trace" and "TRACE" are ignored. LC2_COMM sets LC_COMM's
// bit (4 + 8 = 0xc), LC_PIM and LC_MEMORY share one bit but set two flag bytes, and the LC_USER1
// and LC2_ names in the fourth case set flag bytes but no word bit. A non-integer timing text
// gives 0 and a negative one is kept.
TEST(LogClass, ClassWordsAndFlags) {
  struct Case {
    const char *list;
    const char *timing;
    unsigned int word;
    std::vector<int> bytes;
    int timingLevel;
  } cases[] = {
      {"LC_TRACE LC2_COMM bogus", nullptr, 0xc, {3, 4}, 0},
      {"LC_SCHED  LC_XDRVERSION", "2", 0x80000001u, {1, 35}, 2},
      {"LC_PIM LC_MEMORY", "x", 0x4000, {16, 17}, 0},
      {"LC_USER1 LC2_USER1 LC2_CONTAINER", "-3", 0, {39, 74}, -3},
      {"LC_RESREQ LC2_ADVRSV", nullptr, 0x14000000u, {37, 38}, 0},
      {"LC_trace TRACE", "", 0, {}, 0},
      {nullptr, "9", 0, {}, 9},
  };
  for (const Case &c : cases) {
    // A sentinel byte that every call must clear.
    logclassFlags[100] = '1';  // cleared by every call
    EXPECT_EQ(getLogClass_(c.list, c.timing), 0);
    EXPECT_EQ(logclass, c.word) << (c.list ? c.list : "null");
    EXPECT_EQ(getNsLogClass_(), c.word);
    std::vector<int> on;
    for (int i = 0; i < VK_LOGCLASS_FLAGS; ++i) {
      if (logclassFlags[i] == '1') on.push_back(i);
    }
    EXPECT_EQ(on, c.bytes) << (c.list ? c.list : "null");
    EXPECT_EQ(timinglevel, c.timingLevel);
  }
  // Clears classes and timing level so later tests start without them.
  getLogClass_(nullptr, nullptr);
}

// Writes a file of exactly the given size, replacing any earlier content.
class Rotation : public LogFixture {
 protected:
  void write_file(const std::string &path, size_t bytes, char fill) {
    std::ofstream(path) << std::string(bytes, fill);
  }
};

TEST_F(Rotation, ShiftsBackupsAndDropsTheOldest) {
  std::string p = dir_ + "/f.log";
  write_file(p, 1024 * 1024 + 1, 'c');
  write_file(p + ".1", 10, 'b');
  write_file(p + ".2", 20, 'a');
  time_t last = 0;
  EXPECT_EQ(vk_rotatelog_r(p.c_str(), 1, 2, &last), 1);
  EXPECT_EQ(last, vk_test::fake_now());
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(fs::file_size(p + ".1"), 1024u * 1024u + 1);
  EXPECT_EQ(fs::file_size(p + ".2"), 10u);
  EXPECT_FALSE(fs::exists(p + ".3"));
}

// The file is exactly 1048576 bytes, so a 1 MB limit is not exceeded; a zero or negative limit
// disables rotation, and very large megabyte limits must not rotate it either. lastCheck is set to
// the fake time even when nothing happens.
TEST_F(Rotation, NothingHappensBelowTheLimitsOrWithoutThem) {
  std::string p = dir_ + "/f.log";
  write_file(p, 1024 * 1024, 'c');  // exactly the limit: not larger
  struct Case {
    int mb, backups;
  } cases[] = {{1, 2}, {0, 2}, {1, 0}, {-1, 3}, {4096, 1}, {INT_MAX, 1}};
  for (const Case &c : cases) {
    time_t last = 0;
    EXPECT_EQ(vk_rotatelog_r(p.c_str(), c.mb, c.backups, &last), 0);
    EXPECT_EQ(last, vk_test::fake_now());
    EXPECT_TRUE(fs::exists(p));
  }
  time_t last = 0;
  EXPECT_EQ(vk_rotatelog_r((dir_ + "/missing").c_str(), 1, 1, &last), 0);
}

// The fake clock moves forward 5 seconds before the write; after rotation the message starts a new
// file and the old content is kept in .1.
TEST_F(Rotation, LogFileRotatesBeforeAWriteAtMostOncePerSecond) {
  _vk_openlog("prog", dir_.c_str(), 0, nullptr);
  vk_setLogRotation(1, 1);
  write_file(log_path(dir_), 1024 * 1024 + 1, 'x');
  vk_test::fake_now() += 5;
  vk_syslog(LOG_ERR, "after rotation");
  EXPECT_TRUE(fs::exists(log_path(dir_) + ".1"));
  EXPECT_EQ(lines_of(log_path(dir_)),
            (std::vector<std::string>{file_line(LOG_ERR, "after rotation")}));
}

class AdminId : public LogFixture {
 protected:
  // Saves and unsets every owner-related variable so the test decides which sources exist;
  // TearDown restores the saved values or removes the variables.
  void SetUp() override {
    LogFixture::SetUp();
    for (const char *v : kVars) {
      const char *old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (auto &[k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1); else unsetenv(k.c_str());
    }
    LogFixture::TearDown();
  }
  static constexpr const char *kVars[] = {"ORN_LOGFILE_OWNER", "VEK_LOGFILE_OWNER",
                                          "VEK_ENABLE_ORN", "ORN_CONFDIR",
                                          "VEK_ENVDIR"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AdminId, SourcesInOrder) {
  uid_t uid = 12345;
  gid_t gid = 12345;
  setenv("VEK_LOGFILE_OWNER", "root", 1);
  EXPECT_EQ(getAdminID(&uid, &gid), 0);
  EXPECT_EQ(uid, 0u);
  EXPECT_EQ(gid, 0u);
  // ORN_LOGFILE_OWNER takes precedence over VEK_LOGFILE_OWNER, and an unknown user gives -1
  // instead of falling through to the next source.
  setenv("ORN_LOGFILE_OWNER", "no-such-user-xyz", 1);  // wins, and is unknown
  EXPECT_EQ(getAdminID(&uid, &gid), -1);
  unsetenv("ORN_LOGFILE_OWNER");
  unsetenv("VEK_LOGFILE_OWNER");

  // Owners that differ from the process where we may set them (as root).
  const bool root = geteuid() == 0;
  // Only root can give the configuration files other owners, so otherwise the expected owners are
  // the process's own ids.
  const uid_t ornUid = root ? 4242 : getuid(), vekUid = root ? 4343 : getuid();
  const gid_t ornGid = root ? 5252 : getgid(), vekGid = root ? 5353 : getgid();
  std::ofstream(dir_ + "/orn.conf") << "";
  std::ofstream(dir_ + "/vek.conf") << "";
  if (root) {
    ASSERT_EQ(chown((dir_ + "/orn.conf").c_str(), ornUid, ornGid), 0);
    ASSERT_EQ(chown((dir_ + "/vek.conf").c_str(), vekUid, vekGid), 0);
  }
  setenv("ORN_CONFDIR", dir_.c_str(), 1);
  uid = gid = 12345;
  EXPECT_EQ(getAdminID(&uid, &gid), 0);
  EXPECT_EQ(uid, ornUid);
  EXPECT_EQ(gid, ornGid);
  // With ORN_CONFDIR pointing at a directory without orn.conf the result is -1; vek.conf is not
  // consulted while ORN mode is on.
  setenv("ORN_CONFDIR", (dir_ + "/tmp").c_str(), 1);  // no orn.conf there
  EXPECT_EQ(getAdminID(&uid, &gid), -1);

  // Upper-case "N" also turns ORN mode off, so vek.conf under VEK_ENVDIR supplies the owner.
  setenv("VEK_ENABLE_ORN", "N", 1);
  setenv("VEK_ENVDIR", dir_.c_str(), 1);
  uid = gid = 12345;
  EXPECT_EQ(getAdminID(&uid, &gid), 0);
  EXPECT_EQ(uid, vekUid);
  EXPECT_EQ(gid, vekGid);
  // A 5000-character directory gives -1 rather than an owner.
  setenv("VEK_ENVDIR", std::string(5000, 'd').c_str(), 1);
  EXPECT_EQ(getAdminID(&uid, &gid), -1);
}

}  // namespace

namespace {

// Run as root, a log file that open creates is given to the configured owner, a file that already
// exists keeps root as its owner, and a file re-created on a later message is given away too.
TEST_F(AdminId, FilesCreatedByRootGoToTheAdministrator) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  setenv("VEK_LOGFILE_OWNER", "nobody", 1);
  _vk_openlog("prog", dir_.c_str(), 0, nullptr);
  struct stat st;
  ASSERT_EQ(stat(log_path(dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  // A file that exists already keeps its owner.
  std::ofstream(dir_ + "/prog2.log.hostx") << "";
  _vk_openlog("prog2", dir_.c_str(), 0, nullptr);
  ASSERT_EQ(stat((dir_ + "/prog2.log.hostx").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // Removed between messages: the re-created file is given away as well.
  fs::remove(dir_ + "/prog2.log.hostx");
  vk_syslog(LOG_ERR, "again");
  ASSERT_EQ(stat((dir_ + "/prog2.log.hostx").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

}  // namespace
