// Locating and reading vek.conf, orn.conf and the start-up files, with the
// overrides the system file allows.
#include "base/protocol/confenv.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/protocol/confenv_test_util.h"

namespace {

using vek_confenv_test::ConfEnvTest;
namespace fs = std::filesystem;

TEST_F(ConfEnvTest, BadLinesAreReportedAfterTheWholeFileIsApplied) {
  const fs::path file = cluster_ / "vek.conf";
  Write(file,
        "# comment line\n"
        "A=1\n"
        "B= 2\n"                     // line 3: blank after '='
        "C=\"quoted value\"  # trailing comment\n"
        "D=x y\n"                    // line 5: second token
        "E=first \\\n"               // continued...
        "\n"
        "F=\n"
        "A=overwritten\n");
  struct config_param t[] = {{"A", nullptr}, {"B", nullptr}, {"C", nullptr}, {"D", nullptr},
                             {"E", nullptr}, {"F", nullptr}, {nullptr, nullptr}};
  EXPECT_EQ(readfileconfenv(t, nullptr, file.c_str(), nullptr), -1);
  EXPECT_EQ(vkerrno, 68);
  EXPECT_EQ(getConfErrLine_(), 3);
  EXPECT_STREQ(t[0].value, "overwritten");
  // A bad line leaves its key untouched, so B and D stay null rather than taking part of the line.
  EXPECT_EQ(t[1].value, nullptr);
  EXPECT_STREQ(t[2].value, "quoted value");
  EXPECT_EQ(t[3].value, nullptr);
  // The backslash carries E onto the blank line after it, and the trailing blank before it is
  // dropped, which gives "first".
  EXPECT_STREQ(t[4].value, "first");
  // A key written with nothing after '=' gets an empty string, not null, which keeps "set but
  // empty" apart from "not set".
  EXPECT_STREQ(t[5].value, "");
  // The reader allocates every value it stores, and the caller frees them.
  for (auto *p = t; p->name; ++p) free(p->value);
}

// Each case overwrites the same file and reads it into a fresh two-key table, so no value carries
// over from one case to the next.
TEST_F(ConfEnvTest, FileSyntaxTable) {
  const std::string longLine = "A=" + std::string(5000, 'x');
  struct Case {
    std::string text;
    int rc;
    int code;
    int errLine;
    const char *a;  // value of A afterwards (null: none)
    const char *b;  // value of B afterwards
  } cases[] = {
      {"A=1\nB=2\n", 0, 0, 0, "1", "2"},
      {"A=\"one \\\n two\"\nB=2\n", 0, 0, 0, "one two", "2"},   // continued quoted value
      {"A=x \\\n\nB=2", 0, 0, 0, "x", "2"},                       // continuation, no last newline
      {"  # only a comment\n\n\t\nA=\"#not a comment\"\n", 0, 0, 0, "#not a comment", nullptr},
      {"A=1 # trailing comment\nB=\n", 0, 0, 0, "1", ""},
      {longLine + "\nB=after\n", -1, 25, 1, nullptr, "after"},
      {"A=1\nB=2\nA= 3\nB=two words\n", -1, 68, 3, "1", "2"},
      {"B=2\nnoequals\nA=\"unterminated\n", -1, 68, 2, nullptr, "2"},
  };
  const fs::path file = cluster_ / "vek.conf";
  for (const Case &c : cases) {
    Write(file, c.text);
    struct config_param t[] = {{"A", nullptr}, {"B", nullptr}, {nullptr, nullptr}};
    vkerrno = VKE_NO_ERR;
    // Messages show only the first 60 characters, so the 5000-character case does not flood the
    // output.
    EXPECT_EQ(readfileconfenv(t, nullptr, file.c_str(), nullptr), c.rc) << c.text.substr(0, 60);
    if (c.rc < 0) {
      EXPECT_EQ(vkerrno, c.code) << c.text.substr(0, 60);
      EXPECT_EQ(getConfErrLine_(), c.errLine) << c.text.substr(0, 60);
    }
    for (int i = 0; i < 2; ++i) {
      // i picks t[0] for A and t[1] for B, matching the order of the table above.
      const char *want = i == 0 ? c.a : c.b;
      if (want) {
        EXPECT_STREQ(t[i].value, want) << c.text.substr(0, 60);
      } else {
        EXPECT_EQ(t[i].value, nullptr) << c.text.substr(0, 60);
      }
      free(t[i].value);
    }
  }
}

// With skipPrefix "VEK_", VEK_X is ignored even though t1 names it. A key named in both tables,
// such as SHARED, is stored in each, and ORN_Y lands only in t2, the table that names it.
TEST_F(ConfEnvTest, SkipPrefixAndBothTables) {
  const fs::path file = cluster_ / "orn.conf";
  Write(file, "VEK_X=1\nORN_Y=2\nSHARED=3\n");
  struct config_param t1[] = {{"VEK_X", nullptr}, {"SHARED", nullptr}, {nullptr, nullptr}};
  struct config_param t2[] = {{"ORN_Y", nullptr}, {"SHARED", nullptr}, {nullptr, nullptr}};
  ASSERT_EQ(readfileconfenv(t1, t2, file.c_str(), "VEK_"), 0);
  EXPECT_EQ(t1[0].value, nullptr);
  EXPECT_STREQ(t1[1].value, "3");
  EXPECT_STREQ(t2[0].value, "2");
  EXPECT_STREQ(t2[1].value, "3");
  for (auto *t : {t1, t2})
    for (auto *p = t; p->name; ++p) free(p->value);
}

// The system vek.sudoers is accepted only if root owns it and group and others have no permission
// bits at all. So 0400 passes, while 0640, 0604 and any owner but root are refused with the same
// code.
TEST_F(ConfEnvTest, StartupFileOwnershipAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own and give away files";
  const fs::path sudoers = sys_ / "vek.sudoers";
  struct Case {
    uid_t owner;
    mode_t mode;
    int rc;
    int code;
  } cases[] = {
      {0, 0600, 0, 0},
      {0, 0400, 0, 0},
      {0, 0640, -1, 94},
      {0, 0604, -1, 94},
      {65534, 0600, -1, 94},
  };
  for (const Case &c : cases) {
    Write(sudoers, "VEK_STARTUP_USERS=\"root admin\"\nORN_STARTUP_USERS=skipped\n", c.mode);
    // The group is set as well, so each case controls both owner and group; giving a file away
    // needs root, hence the skip above.
    ASSERT_EQ(::chown(sudoers.c_str(), c.owner, 0), 0);
    struct config_param t[] = {{"VEK_STARTUP_USERS", nullptr}, {"ORN_STARTUP_USERS", nullptr},
                               {nullptr, nullptr}};
    vkerrno = VKE_NO_ERR;
    std::string path = sudoers.string();
    // The path equals the system vek.sudoers, so readconfenv_ reads it as a start-up file, with
    // ORN_ keys skipped, instead of looking for vek.conf inside it.
    EXPECT_EQ(readconfenv_(t, nullptr, path.data()), c.rc) << c.owner << " " << std::oct << c.mode;
    if (c.rc == 0) {
      EXPECT_STREQ(t[0].value, "root admin");
      EXPECT_EQ(t[1].value, nullptr) << "ORN_ keys are skipped in vek.sudoers";
    } else {
      EXPECT_EQ(vkerrno, c.code);
      // A refused start-up file stores nothing.
      EXPECT_EQ(t[0].value, nullptr);
    }
    for (auto *p = t; p->name; ++p) free(p->value);
  }
  fs::remove(sudoers);
  struct config_param t[] = {{"VEK_STARTUP_USERS", nullptr}, {nullptr, nullptr}};
  std::string path = sudoers.string();
  // Once the file is gone, opening it fails and is reported with the start-up file's own code, not
  // the ordinary file-not-found code.
  EXPECT_EQ(readconfenv_(t, nullptr, path.data()), -1);
  EXPECT_EQ(vkerrno, 93);
}

// initenv_ reads the start-up keys from the file of its mode, never fails
// over them, and merges the start-up users when ORN is on.
TEST_F(ConfEnvTest, InitenvReadsTheStartupFileOfItsMode) {
  if (geteuid() != 0) GTEST_SKIP() << "start-up files must be owned by root";
  struct Case {
    bool orn;
    mode_t vekMode;
    const char *wantVekUsers;  // null: none
    const char *wantOrnUsers;
  } cases[] = {
      {false, 0600, "alice", nullptr},
      {false, 0644, nullptr, nullptr},  // refused file, start-up still succeeds
      {true, 0600, "alice", "bob alice"},
      {true, 0640, nullptr, "bob"},
  };
  // Each case starts from a reset, because the module keeps resolved paths and flags in its state
  // between calls.
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    Write(cluster_ / "vek.conf", std::string(c.orn ? "" : "VEK_ENABLE_ORN=n\n") +
                                     "VEK_CONFDIR=/c\nVEK_SERVERDIR=/s\n");
    // An empty orn.conf lets the ORN read succeed without adding any keys.
    Write(cluster_ / "orn.conf", "");
    // Each start-up file also holds the other mode's key, and neither "fromorn" nor "fromvek" may
    // ever appear. This shows that each file's foreign prefix is skipped.
    Write(sys_ / "orn.sudoers", "ORN_STARTUP_USERS=bob\nVEK_STARTUP_USERS=fromorn\n", 0600);
    Write(sys_ / "vek.sudoers", "VEK_STARTUP_USERS=alice\nORN_STARTUP_USERS=fromvek\n",
          c.vekMode);
    std::string dir = cluster_.string();
    ASSERT_EQ(initenv_(nullptr, dir.data()), 0) << vkerrno;
    const char *got[] = {vekStartupParams[VSP_VEK_STARTUP_USERS].value,
                         vekStartupParams[VSP_ORN_STARTUP_USERS].value};
    const char *want[] = {c.wantVekUsers, c.wantOrnUsers};
    for (int i = 0; i < 2; ++i) {
      if (want[i] == nullptr) {
        EXPECT_EQ(got[i], nullptr) << c.orn << " " << std::oct << c.vekMode << " " << i;
      } else {
        EXPECT_STREQ(got[i], want[i]) << c.orn << " " << std::oct << c.vekMode << " " << i;
      }
    }
  }
}

TEST_F(ConfEnvTest, PublicReaderReadsTheGivenDirectory) {
  Write(cluster_ / "vek.conf", "VEK_ENABLE_ORN=n\nVEK_MASTER_LIST=\"hostA hostB\"\nORN_RSH=gone\n"
                               "ORN_WORKDIR=/kept\n");
  struct config_param t[] = {{"VEK_MASTER_LIST", nullptr}, {"ORN_RSH", nullptr},
                             {"ORN_WORKDIR", nullptr}, {nullptr, nullptr}};
  std::string dir = cluster_.string();
  ASSERT_EQ(vk_readconfenv(t, dir.data()), 0) << vkerrno;
  EXPECT_STREQ(t[0].value, "hostA hostB");
  EXPECT_EQ(t[1].value, nullptr) << "ORN_ keys outside the allowed list are discarded";
  EXPECT_STREQ(t[2].value, "/kept");
  EXPECT_EQ(isOrnEnabled_(), 0);
  for (auto *p = t; p->name; ++p) free(p->value);
}

// The given directory has no vek.conf, so the reader empties its tables and reads the system file.
// "N" is accepted because the ORN switch is compared without regard to case.
TEST_F(ConfEnvTest, PublicReaderFallsBackToTheSystemDirectory) {
  Write(sys_ / "vek.conf", "VEK_ENABLE_ORN=N\nVEK_MASTER_LIST=sysmaster\n");
  struct config_param t[] = {{"VEK_MASTER_LIST", nullptr}, {nullptr, nullptr}};
  std::string missing = (root_ / "nowhere").string();
  ASSERT_EQ(vk_readconfenv(t, missing.data()), 0) << vkerrno;
  EXPECT_STREQ(t[0].value, "sysmaster");
  free(t[0].value);
}

// Both the given directory and the system directory lack vek.conf. Because both failures are the
// same, the fallback's not-found code is kept and the table stays empty.
TEST_F(ConfEnvTest, PublicReaderReportsAnUnreadableDirectory) {
  struct config_param t[] = {{"VEK_MASTER_LIST", nullptr}, {nullptr, nullptr}};
  std::string missing = (root_ / "nowhere").string();
  EXPECT_EQ(vk_readconfenv(t, missing.data()), -1);
  EXPECT_EQ(vkerrno, 24);
  EXPECT_EQ(t[0].value, nullptr);
}

TEST_F(ConfEnvTest, PublicReaderRefusesATableThatHoldsValues) {
  Write(cluster_ / "vek.conf", "VEK_ENABLE_ORN=n\nVEK_MASTER_LIST=cluster\n");
  Write(sys_ / "vek.conf", "VEK_ENABLE_ORN=n\nVEK_MASTER_LIST=system\n");
  char mine[] = "mine";
  // mine is a stack array, so if the reader freed or replaced it the check below would fail or
  // crash. Any non-null value makes the call refuse before any read is made.
  struct config_param t[] = {{"VEK_MASTER_LIST", nullptr}, {"VEK_RSH", mine}, {nullptr, nullptr}};
  std::string dir = cluster_.string();
  EXPECT_EQ(vk_readconfenv(t, dir.data()), -1);
  EXPECT_EQ(vkerrno, 3);
  EXPECT_EQ(t[0].value, nullptr) << "nothing is read into a refused table";
  EXPECT_EQ(t[1].value, mine) << "the caller's value is neither freed nor replaced";
}

// VEK_ENV_OVERRIDE=n in the system file means VEK_ENVDIR and any given directory are ignored, so
// both initenv_ and the public reader read only the system file.
TEST_F(ConfEnvTest, OverrideOffPinsEverythingToTheSystemFile) {
  Write(sys_ / "vek.conf",
        "VEK_ENV_OVERRIDE=n\nVEK_ENABLE_ORN=n\nVEK_CONFDIR=/sys/conf\nVEK_SERVERDIR=/sys/sbin\n"
        "VEK_MASTER_LIST=sysmaster\n");
  Write(cluster_ / "vek.conf", "VEK_ENABLE_ORN=n\nVEK_CONFDIR=/cl\nVEK_SERVERDIR=/cl\n"
                               "VEK_MASTER_LIST=clustermaster\n");
  setenv("VEK_ENVDIR", cluster_.c_str(), 1);
  setenv("VEK_MASTER_LIST", "fromenv", 1);
  struct config_param user[] = {{"VEK_MASTER_LIST", nullptr}, {nullptr, nullptr}};
  // A caller's own table still takes its value from the environment, but the base table does not.
  ASSERT_EQ(initenv_(user, nullptr), 0) << vkerrno;
  EXPECT_EQ(getAllowOverride(), 0);
  EXPECT_STREQ(Base(VP_VEK_CONFDIR), "/sys/conf");
  EXPECT_STREQ(Base(VP_VEK_MASTER_LIST), "sysmaster") << "no environment override";
  EXPECT_STREQ(user[0].value, "fromenv") << "caller tables still take the environment";
  free(user[0].value);

  struct config_param pub[] = {{"VEK_MASTER_LIST", nullptr}, {nullptr, nullptr}};
  std::string dir = cluster_.string();
  ASSERT_EQ(vk_readconfenv(pub, dir.data()), 0);
  EXPECT_STREQ(pub[0].value, "sysmaster");
  free(pub[0].value);
}

// With no system vek.conf, overrides are allowed, so VEK_ENVDIR finds the cluster file, and later
// path lookups return that same cached path.
TEST_F(ConfEnvTest, InitenvFindsVekConfThroughTheEnvironmentAndOverrides) {
  Write(cluster_ / "vek.conf",
        "VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\nVEK_SERVERDIR=/s\n"
        "VEK_SERVER_HOSTS=h1\"h2\nVEK_MASTER_LIST=m1\nVEK_HIB_PORT=6881\n"
        "ORN_MASTER_LIST=dropped\n");
  setenv("VEK_ENVDIR", cluster_.c_str(), 1);
  setenv("VEK_MASTER_LIST", "env\"master", 1);
  ASSERT_EQ(initenv_(nullptr, nullptr), 0) << vkerrno;
  char *path = nullptr;
  ASSERT_EQ(getVekConfPath_(nullptr, &path), 0);
  EXPECT_EQ(std::string(path), (cluster_ / "vek.conf").string());
  // Quotes left in a host-list value are turned into blanks.
  EXPECT_STREQ(Base(VP_VEK_MASTER_LIST), "env master") << "quotes in a host list become blanks";
  EXPECT_NE(Base(VP_ORN_MASTER_LIST), nullptr) << "VEK_ value copied with ORN off";
  EXPECT_STREQ(Base(VP_VEK_KRB_SERVICE), "vekd");
  EXPECT_STREQ(Base(VP_VEK_KRB_SRVTAB_FILE), "/etc/krb-srvtab");
  EXPECT_STREQ(Base(VP_VEK_SERVER_HOSTS), "h1 h2") << "quotes left in a host list separate names";
  // getHibPort returns the port in network byte order.
  EXPECT_EQ(getHibPort(), htons(6881));
  char buf[64];
  EXPECT_EQ(getConfParam("VEK_CONFDIR", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "/c");
  EXPECT_EQ(getConfParam("NO_SUCH_KEY", buf, sizeof buf), 0);
  // Setting a known key to null makes it read back as an empty string; an unknown key cannot be
  // set and returns -1.
  EXPECT_EQ(setConfParam("VEK_CONFDIR", nullptr), 0);
  EXPECT_EQ(getConfParam("VEK_CONFDIR", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(setConfParam("NO_SUCH_KEY", "x"), -1);
}

// When no directory holds vek.conf, the path falls back to the system directory. That is the path
// kept for getConfFailPath_ when the read then fails.
TEST_F(ConfEnvTest, InitenvFailsWithoutAnyVekConfAndKeepsThePath) {
  std::string dir = (root_ / "nowhere").string();
  EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
  EXPECT_EQ(vkerrno, 24);
  EXPECT_EQ(std::string(getConfFailPath_()), (sys_ / "vek.conf").string());
}

// ORN is on by default here, so orn.conf is read after vek.conf with its VEK_ keys skipped. Its
// ORN_ values replace the VEK_ ones, and an empty ORN_ value takes the VEK_ value instead.
TEST_F(ConfEnvTest, OrnConfIsReadWhenEnabledAndItsKeysWin) {
  Write(cluster_ / "vek.conf",
        "VEK_CONFDIR=/c\nVEK_SERVERDIR=/s\nVEK_MASTER_LIST=vekmaster\nVEK_LOGDIR=/vek/log\n"
        "ORN_RSH=notallowed\nVEK_HIB_PORT=6881\n");
  Write(cluster_ / "orn.conf",
        "ORN_MASTER_LIST=ornmaster\nVEK_CONFDIR=/ignored\nORN_RSH=ornrsh\nORN_LOGDIR=\nORN_HIB_PORT=7881\n");
  std::string dir = cluster_.string();
  ASSERT_EQ(initenv_(nullptr, dir.data()), 0) << vkerrno;
  EXPECT_EQ(isOrnEnabled_(), 1);
  EXPECT_STREQ(Base(VP_VEK_CONFDIR), "/c") << "VEK_ keys are skipped in orn.conf";
  EXPECT_STREQ(Base(VP_VEK_MASTER_LIST), "ornmaster");
  EXPECT_STREQ(Base(VP_ORN_MASTER_LIST), "ornmaster");
  EXPECT_STREQ(Base(VP_ORN_RSH), "ornrsh");
  EXPECT_STREQ(Base(VP_VEK_RSH), "ornrsh");
  EXPECT_STREQ(Base(VP_ORN_LOGDIR), "/vek/log") << "empty ORN_ value takes the VEK_ one";
  EXPECT_STREQ(Base(VP_VEK_HIB_PORT), "7881");
  EXPECT_EQ(getHibPort(), htons(7881)) << "the load information daemon is asked on the ORN_ port";
}

// A missing orn.conf and a bad line in it are each reported with ORN-specific codes instead of the
// codes vek.conf errors use.
TEST_F(ConfEnvTest, OrnConfFailuresMapToTheirOwnCodes) {
  struct Case {
    const char *ornConf;  // null: no file
    int code;
  } cases[] = {{nullptr, 113}, {"ORN_RSH= x\n", 115}};
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    fs::remove(cluster_ / "orn.conf");
    Write(cluster_ / "vek.conf", "VEK_CONFDIR=/c\nVEK_SERVERDIR=/s\n");
    if (c.ornConf) Write(cluster_ / "orn.conf", c.ornConf);
    std::string dir = cluster_.string();
    EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
    EXPECT_EQ(vkerrno, c.code);
  }
}

// orn.conf is looked up in this order: ORN_ENVDIR, then ORN_CONFDIR, then the given directory. A
// directory counts only if the file exists there. The first path found is cached.
TEST_F(ConfEnvTest, OrnConfLocationOrder) {
  const fs::path envDir = root_ / "ornenv";
  const fs::path confDir = root_ / "ornconf";
  fs::create_directories(envDir);
  fs::create_directories(confDir);
  Write(envDir / "orn.conf", "");
  Write(confDir / "orn.conf", "");
  Write(cluster_ / "orn.conf", "");
  struct Case {
    const char *ornEnvdir;
    const char *ornConfdir;
    fs::path want;
  } cases[] = {
      {envDir.c_str(), confDir.c_str(), envDir / "orn.conf"},
      {"/nonexistent", confDir.c_str(), confDir / "orn.conf"},
      {nullptr, nullptr, cluster_ / "orn.conf"},
      {"/nonexistent", "/nonexistent", cluster_ / "orn.conf"},
  };
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    unsetenv("ORN_ENVDIR");
    unsetenv("ORN_CONFDIR");
    if (c.ornEnvdir) setenv("ORN_ENVDIR", c.ornEnvdir, 1);
    if (c.ornConfdir) setenv("ORN_CONFDIR", c.ornConfdir, 1);
    char *path = nullptr;
    ASSERT_EQ(getOrnConfPath_(cluster_.c_str(), &path), 0);
    EXPECT_EQ(std::string(path), c.want.string());
    // Resolved once: later arguments do not matter.
    char *again = nullptr;
    // Once cached, the path is returned as the same pointer, whatever directory the later call
    // passes.
    ASSERT_EQ(getOrnConfPath_("/elsewhere", &again), 0);
    EXPECT_EQ(again, path);
  }
  vek::confenv_testing::Reset();
  char *path = nullptr;
  // When no listed directory holds the file, the system path is returned even though no orn.conf
  // exists there; only its length is checked.
  ASSERT_EQ(getOrnConfPath_((root_ / "none").c_str(), &path), 0);
  EXPECT_EQ(std::string(path), (sys_ / "orn.conf").string());
}

TEST_F(ConfEnvTest, OrnDaemonReadsOrnConfWithoutVekConf) {
  Write(cluster_ / "orn.conf", "ORN_CONFDIR=/oc\nORN_SERVERDIR=/os\n");
  // In ORN mode a missing vek.conf is tolerated, and orn.conf alone configures the process.
  setOrnMode();
  std::string dir = cluster_.string();
  EXPECT_EQ(initenv_(nullptr, dir.data()), 0) << vkerrno;
  EXPECT_STREQ(Base(VP_ORN_CONFDIR), "/oc");
  unsetOrnMode();

  vek::confenv_testing::Reset();
  Write(cluster_ / "orn.conf", "ORN_CONFDIR=/oc\n");
  setOrnMode();
  // An orn.conf without ORN_SERVERDIR makes start-up fail, with the code checked below.
  EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
  EXPECT_EQ(vkerrno, 114);
  unsetOrnMode();
}

// When VKB_INTERNAL_DISABLE_PACK_ENV is non-empty, the three pack keys ignore the environment,
// while other keys still take their values from it.
TEST_F(ConfEnvTest, EnvironmentOverridesAndPackKeys) {
  struct config_param t[] = {{"VKB_PACK_MQVET", nullptr}, {"VKB_SHAREDIR", nullptr},
                             {"ORN_HIB_PORT", nullptr}, {nullptr, nullptr}};
  setenv("VKB_PACK_MQVET", "N", 1);
  setenv("VKB_SHAREDIR", "/share", 1);
  setenv("ORN_HIB_PORT", "7000", 1);
  setenv("VKB_INTERNAL_DISABLE_PACK_ENV", "Y", 1);
  ASSERT_EQ(doEnvParams_(t), 0);
  EXPECT_EQ(t[0].value, nullptr);
  EXPECT_STREQ(t[1].value, "/share");
  EXPECT_STREQ(t[2].value, "7000");
  // Values are freed and set back to null so the table counts as empty again for the second pass.
  for (auto *p = t; p->name; ++p) free(p->value), p->value = nullptr;

  unsetenv("VKB_INTERNAL_DISABLE_PACK_ENV");
  Write(cluster_ / "vek.conf", "VEK_ENABLE_ORN=n\n");
  struct config_param pub[] = {{"VEK_MASTER_LIST", nullptr}, {nullptr, nullptr}};
  std::string dir = cluster_.string();
  // Reading VEK_ENABLE_ORN=n switches ORN off, and that state lasts past this call. As a result,
  // doEnvParams_ then passes over the ORN_ keys, while the pack key now takes its environment
  // value.
  ASSERT_EQ(vk_readconfenv(pub, dir.data()), 0);
  ASSERT_EQ(doEnvParams_(t), 0);
  EXPECT_STREQ(t[0].value, "N");
  EXPECT_EQ(t[2].value, nullptr) << "ORN_ keys are passed over with ORN off";
  for (auto *p = t; p->name; ++p) free(p->value);
}

}  // namespace
