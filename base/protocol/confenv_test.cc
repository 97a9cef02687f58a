#include "base/protocol/confenv.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/protocol/conf_params.h"
#include "base/protocol/confenv_testing.h"
#include "base/runtime/name_service.h"
#include "base/runtime/name_service_testing.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

namespace fs = std::filesystem;

namespace {

// A scratch tree standing in for the system configuration directory and a
// cluster's configuration directory, with the process state reset around
// each case and the environment variables the reader consults cleared.
class ConfEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/confenv_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    sys_ = root_ / "etc";
    cluster_ = root_ / "cluster";
    fs::create_directories(sys_);
    fs::create_directories(cluster_);
    for (const char *v : kEnv) {
      if (const char *old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
    vek::confenv_testing::SetSysConfDir(sys_.c_str());
    vek::confenv_testing::Reset();
    vkerrno = VKE_NO_ERR;
  }
  void TearDown() override {
    vek::confenv_testing::Reset();
    vek::confenv_testing::SetSysConfDir(nullptr);
    for (const char *v : kEnv) unsetenv(v);
    for (const auto &[k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(root_);
  }

  static void Write(const fs::path &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }

  static const char *Base(int index) { return vekParams[index].value; }

  static constexpr const char *kEnv[] = {
      "VEK_ENVDIR", "ORN_ENVDIR", "ORN_CONFDIR", "VEK_MASTER_LIST", "ORN_MASTER_LIST",
      "VEK_SERVER_HOSTS", "VEK_CONFDIR", "VEK_SERVERDIR", "VKB_INTERNAL_DISABLE_PACK_ENV",
      "VKB_PACK_MQVET", "VKB_MAX_PACK_JOBS", "VKB_PACK_SKIP_ERROR", "VKB_SHAREDIR",
      "ORN_HIB_PORT", "VEK_HIB_PORT", "TMPDIR", "VEK_LOGDIR", "ORN_LOGDIR", "VEK_TMPDIR"};
  fs::path root_, sys_, cluster_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

struct ParseCase {
  const char *line;
  int rc;
  int code;           // vkerrno on failure
  const char *key;    // on success
  const char *value;  // on success
};

TEST(ParseLine, SplitsKeyAndValue) {
  const std::string tooLong = "K=" + std::string(4093, 'v');  // 4095 characters
  const std::string longest = "K=" + std::string(4092, 'v');  // 4094 characters
  const ParseCase cases[] = {
      {"VEK_CONFDIR=/opt/vek/conf", 0, 0, "VEK_CONFDIR", "/opt/vek/conf"},
      {"  KEY=value", 0, 0, "KEY", "value"},
      {"KEY=\"two words\"", 0, 0, "KEY", "two words"},
      {"KEY=\"a b c\"", 0, 0, "KEY", "a b c"},
      {"KEY=", 0, 0, "KEY", ""},
      {"KEY=a=b", 0, 0, "KEY", "a=b"},
      {"KEY= value", -1, 68, nullptr, nullptr},
      {"KEY =value", -1, 68, nullptr, nullptr},
      {"KEY=one two", -1, 68, nullptr, nullptr},
      {"KEY=\"open quote", -1, 68, nullptr, nullptr},
      {"JUSTAWORD", -1, 68, nullptr, nullptr},
      {"", -1, 68, nullptr, nullptr},
      {tooLong.c_str(), -1, 25, nullptr, nullptr},
      {longest.c_str(), 0, 0, "K", longest.c_str() + 2},
  };
  for (const ParseCase &c : cases) {
    std::string line = c.line;
    char *key = nullptr;
    char *value = nullptr;
    vkerrno = VKE_NO_ERR;
    EXPECT_EQ(parseLine(line.data(), &key, &value), c.rc) << c.line;
    if (c.rc == 0) {
      EXPECT_STREQ(key, c.key) << c.line;
      EXPECT_STREQ(value, c.value) << c.line;
    } else {
      EXPECT_EQ(vkerrno, c.code) << c.line;
    }
  }
}

TEST(SetConfEnv, StoresCopiesAndHonoursOverwrite) {
  struct config_param table[] = {{"A", nullptr}, {"B", nullptr}, {nullptr, nullptr}};
  EXPECT_EQ(setConfEnv("A", "one", table), 1);
  EXPECT_EQ(setConfEnvOv("A", "two", table, 0), 1);
  EXPECT_STREQ(table[0].value, "one");
  EXPECT_EQ(setConfEnv("A", "three", table), 1);
  EXPECT_STREQ(table[0].value, "three");
  EXPECT_EQ(setConfEnv("B", nullptr, table), 1);
  EXPECT_STREQ(table[1].value, "");
  EXPECT_EQ(setConfEnv("NOT_THERE", "x", table), 1);
  EXPECT_EQ(matchEnv("B", table), 1);
  EXPECT_EQ(matchEnv("C", table), 0);
  EXPECT_EQ(matchEnv(nullptr, table), 0);
  EXPECT_EQ(matchEnv("A", nullptr), 0);
  free(table[0].value);
  free(table[1].value);
}

TEST(ReplaceVekByOrn, SourceWinsOtherwiseSourceLearnsDestination) {
  struct Case {
    const char *dst, *src, *wantDst, *wantSrc;
  } cases[] = {
      {"old", "new", "new", "new"},
      {nullptr, "new", "new", "new"},
      {"only", nullptr, "only", "only"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    char *dst = c.dst ? strdup(c.dst) : nullptr;
    char *src = c.src ? strdup(c.src) : nullptr;
    ASSERT_EQ(replaceVekByOrn(&dst, &src), 0);
    if (c.wantDst) {
      EXPECT_STREQ(dst, c.wantDst);
    } else {
      EXPECT_EQ(dst, nullptr);
    }
    if (c.wantSrc) {
      EXPECT_STREQ(src, c.wantSrc);
    } else {
      EXPECT_EQ(src, nullptr);
    }
    free(dst);
    free(src);
  }
}

TEST(BaseTables, FixedPositionsAndSizes) {
  struct Case {
    int index;
    const char *key;
  } cases[] = {{0, "VEK_CONFDIR"},  {8, "VEK_SERVER_HOSTS"},   {56, "ORN_CONFDIR"},
               {100, "VEK_ENABLE_ORN"}, {122, "VKB_SHAREDIR"}, {148, "VEK_EXT_DISPLAY_UNROUNDED"}};
  for (const Case &c : cases) EXPECT_STREQ(vekParams[c.index].name, c.key);
  EXPECT_EQ(vekParams[VP_COUNT].name, nullptr);
  EXPECT_EQ(VP_COUNT, 149);
  EXPECT_EQ(VSP_COUNT, 15);
  EXPECT_EQ(vekStartupParams[VSP_COUNT].name, nullptr);
  int allowed = 0;
  while (vekAllowedOrnKeys[allowed] != nullptr) ++allowed;
  EXPECT_EQ(allowed, 11);
}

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
  EXPECT_EQ(t[1].value, nullptr);
  EXPECT_STREQ(t[2].value, "quoted value");
  EXPECT_EQ(t[3].value, nullptr);
  EXPECT_STREQ(t[4].value, "first");
  EXPECT_STREQ(t[5].value, "");
  for (auto *p = t; p->name; ++p) free(p->value);
}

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
    EXPECT_EQ(readfileconfenv(t, nullptr, file.c_str(), nullptr), c.rc) << c.text.substr(0, 60);
    if (c.rc < 0) {
      EXPECT_EQ(vkerrno, c.code) << c.text.substr(0, 60);
      EXPECT_EQ(getConfErrLine_(), c.errLine) << c.text.substr(0, 60);
    }
    for (int i = 0; i < 2; ++i) {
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
    ASSERT_EQ(::chown(sudoers.c_str(), c.owner, 0), 0);
    struct config_param t[] = {{"VEK_STARTUP_USERS", nullptr}, {"ORN_STARTUP_USERS", nullptr},
                               {nullptr, nullptr}};
    vkerrno = VKE_NO_ERR;
    std::string path = sudoers.string();
    EXPECT_EQ(readconfenv_(t, nullptr, path.data()), c.rc) << c.owner << " " << std::oct << c.mode;
    if (c.rc == 0) {
      EXPECT_STREQ(t[0].value, "root admin");
      EXPECT_EQ(t[1].value, nullptr) << "ORN_ keys are skipped in vek.sudoers";
    } else {
      EXPECT_EQ(vkerrno, c.code);
      EXPECT_EQ(t[0].value, nullptr);
    }
    for (auto *p = t; p->name; ++p) free(p->value);
  }
  fs::remove(sudoers);
  struct config_param t[] = {{"VEK_STARTUP_USERS", nullptr}, {nullptr, nullptr}};
  std::string path = sudoers.string();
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
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    Write(cluster_ / "vek.conf", std::string(c.orn ? "" : "VEK_ENABLE_ORN=n\n") +
                                     "VEK_CONFDIR=/c\nVEK_SERVERDIR=/s\n");
    Write(cluster_ / "orn.conf", "");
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

TEST_F(ConfEnvTest, PublicReaderFallsBackToTheSystemDirectory) {
  Write(sys_ / "vek.conf", "VEK_ENABLE_ORN=N\nVEK_MASTER_LIST=sysmaster\n");
  struct config_param t[] = {{"VEK_MASTER_LIST", nullptr}, {nullptr, nullptr}};
  std::string missing = (root_ / "nowhere").string();
  ASSERT_EQ(vk_readconfenv(t, missing.data()), 0) << vkerrno;
  EXPECT_STREQ(t[0].value, "sysmaster");
  free(t[0].value);
}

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
  struct config_param t[] = {{"VEK_MASTER_LIST", nullptr}, {"VEK_RSH", mine}, {nullptr, nullptr}};
  std::string dir = cluster_.string();
  EXPECT_EQ(vk_readconfenv(t, dir.data()), -1);
  EXPECT_EQ(vkerrno, 3);
  EXPECT_EQ(t[0].value, nullptr) << "nothing is read into a refused table";
  EXPECT_EQ(t[1].value, mine) << "the caller's value is neither freed nor replaced";
}

TEST_F(ConfEnvTest, OverrideOffPinsEverythingToTheSystemFile) {
  Write(sys_ / "vek.conf",
        "VEK_ENV_OVERRIDE=n\nVEK_ENABLE_ORN=n\nVEK_CONFDIR=/sys/conf\nVEK_SERVERDIR=/sys/sbin\n"
        "VEK_MASTER_LIST=sysmaster\n");
  Write(cluster_ / "vek.conf", "VEK_ENABLE_ORN=n\nVEK_CONFDIR=/cl\nVEK_SERVERDIR=/cl\n"
                               "VEK_MASTER_LIST=clustermaster\n");
  setenv("VEK_ENVDIR", cluster_.c_str(), 1);
  setenv("VEK_MASTER_LIST", "fromenv", 1);
  struct config_param user[] = {{"VEK_MASTER_LIST", nullptr}, {nullptr, nullptr}};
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
  EXPECT_STREQ(Base(VP_VEK_MASTER_LIST), "env master") << "quotes in a host list become blanks";
  EXPECT_NE(Base(VP_ORN_MASTER_LIST), nullptr) << "VEK_ value copied with ORN off";
  EXPECT_STREQ(Base(VP_VEK_KRB_SERVICE), "vekd");
  EXPECT_STREQ(Base(VP_VEK_KRB_SRVTAB_FILE), "/etc/krb-srvtab");
  EXPECT_STREQ(Base(VP_VEK_SERVER_HOSTS), "h1 h2") << "quotes left in a host list separate names";
  EXPECT_EQ(getHibPort(), htons(6881));
  char buf[64];
  EXPECT_EQ(getConfParam("VEK_CONFDIR", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "/c");
  EXPECT_EQ(getConfParam("NO_SUCH_KEY", buf, sizeof buf), 0);
  EXPECT_EQ(setConfParam("VEK_CONFDIR", nullptr), 0);
  EXPECT_EQ(getConfParam("VEK_CONFDIR", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(setConfParam("NO_SUCH_KEY", "x"), -1);
}

TEST_F(ConfEnvTest, InitenvHandsTheNameServiceItsSettings) {
  struct Case {
    bool ornDaemon;
    bool ornHosts;         // a hosts file in ORN_CONFDIR
    const char *expected;  // official name of "alias"
  } cases[] = {
      {false, true, "vek-node"},
      {true, true, "orn-node"},
      {true, false, "vek-node"},
  };
  const fs::path orn = root_ / "orn";
  fs::create_directories(orn);
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    vek::ns_testing::Reset();
    Write(cluster_ / "hosts", "127.0.0.61 VEK-Node.Example.COM alias\n");
    if (c.ornHosts) {
      Write(orn / "hosts", "127.0.0.62 ORN-Node.example.com alias\n");
    } else {
      fs::remove(orn / "hosts");
    }
    Write(cluster_ / "vek.conf", "VEK_CONFDIR=" + cluster_.string() +
                                     "\nVEK_SERVERDIR=/s\nVEK_STRIP_DOMAIN=example.com\n");
    Write(cluster_ / "orn.conf", "ORN_CONFDIR=" + orn.string() + "\nORN_SERVERDIR=/os\n");
    if (c.ornDaemon) setOrnMode();
    std::string dir = cluster_.string();
    ASSERT_EQ(initenv_(nullptr, dir.data()), 0) << vkerrno;
    unsetOrnMode();
    char buf[64];
    ASSERT_NE(ns_getHostNameByName_("ALIAS", buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, c.expected) << c.ornDaemon << c.ornHosts;
  }
  vek::ns_testing::Reset();
}

TEST_F(ConfEnvTest, InitenvFailsWithoutAnyVekConfAndKeepsThePath) {
  std::string dir = (root_ / "nowhere").string();
  EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
  EXPECT_EQ(vkerrno, 24);
  EXPECT_EQ(std::string(getConfFailPath_()), (sys_ / "vek.conf").string());
}

TEST_F(ConfEnvTest, InitenvRequiresConfAndServerDirectories) {
  Write(cluster_ / "vek.conf", "VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\n");
  std::string dir = cluster_.string();
  EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
  EXPECT_EQ(vkerrno, 25);
  // The refused configuration does not count as initialised.
  EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
  EXPECT_EQ(vkerrno, 25);
}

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
    ASSERT_EQ(getOrnConfPath_("/elsewhere", &again), 0);
    EXPECT_EQ(again, path);
  }
  vek::confenv_testing::Reset();
  char *path = nullptr;
  ASSERT_EQ(getOrnConfPath_((root_ / "none").c_str(), &path), 0);
  EXPECT_EQ(std::string(path), (sys_ / "orn.conf").string());
}

TEST_F(ConfEnvTest, OrnDaemonReadsOrnConfWithoutVekConf) {
  Write(cluster_ / "orn.conf", "ORN_CONFDIR=/oc\nORN_SERVERDIR=/os\n");
  setOrnMode();
  std::string dir = cluster_.string();
  EXPECT_EQ(initenv_(nullptr, dir.data()), 0) << vkerrno;
  EXPECT_STREQ(Base(VP_ORN_CONFDIR), "/oc");
  unsetOrnMode();

  vek::confenv_testing::Reset();
  Write(cluster_ / "orn.conf", "ORN_CONFDIR=/oc\n");
  setOrnMode();
  EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
  EXPECT_EQ(vkerrno, 114);
  unsetOrnMode();
}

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
  for (auto *p = t; p->name; ++p) free(p->value), p->value = nullptr;

  unsetenv("VKB_INTERNAL_DISABLE_PACK_ENV");
  Write(cluster_ / "vek.conf", "VEK_ENABLE_ORN=n\n");
  struct config_param pub[] = {{"VEK_MASTER_LIST", nullptr}, {nullptr, nullptr}};
  std::string dir = cluster_.string();
  ASSERT_EQ(vk_readconfenv(pub, dir.data()), 0);
  ASSERT_EQ(doEnvParams_(t), 0);
  EXPECT_STREQ(t[0].value, "N");
  EXPECT_EQ(t[2].value, nullptr) << "ORN_ keys are passed over with ORN off";
  for (auto *p = t; p->name; ++p) free(p->value);
}

TEST_F(ConfEnvTest, ConvertAllToVekCopiesVekValues) {
  setConfParam("VEK_MASTER_LIST", "vm");
  setConfParam("ORN_MASTER_LIST", "om");
  setConfParam("VEK_LOGDIR", "/log");
  setConfParam("ORN_HIB_PORT", "1234");
  convertAllToVekParams();
  EXPECT_STREQ(Base(VP_ORN_MASTER_LIST), "vm");
  EXPECT_STREQ(Base(VP_VEK_MASTER_LIST), "vm");
  EXPECT_STREQ(Base(VP_ORN_LOGDIR), "/log");
  EXPECT_STREQ(Base(VP_VEK_HIB_PORT), "1234");
}

// Which side of a VEK_/ORN_ pair wins in each mode, including the pairs
// whose two names differ and the keys that only one mode reconciles.
TEST_F(ConfEnvTest, KeyReconciliationInBothModes) {
  struct Case {
    bool orn;            // convertToOrnParams, else convertAllToVekParams
    const char *vekKey;  // the VEK_ side of the pair
    const char *vekValue;
    const char *ornKey;  // the ORN_ side
    const char *ornValue;
    const char *wantVek;  // "" also stands for an empty value; null for none
    const char *wantOrn;
  } cases[] = {
      {false, "VEK_MASTER_LIST", "v", "ORN_MASTER_LIST", "o", "v", "v"},
      {false, "VEK_MASTER_LIST", nullptr, "ORN_MASTER_LIST", "o", "o", "o"},
      {false, "VEK_HIB_PORT", "6881", "ORN_HIB_PORT", "7881", "6881", "6881"},
      {false, "VEK_RSH", "ssh", "ORN_RSH", "rsh", "ssh", "ssh"},
      {false, "VEK_STRIP_DOMAIN", ".v.org", "ORN_STRIP_DOMAIN", ".o.org", ".v.org", ".v.org"},
      {false, "VEK_HOST_NET_FILTER", "v", "ORN_PREFERRED_IP_MASK", "o", "v", "v"},
      {false, "VEK_API_CONNTIMEOUT", "5", "ORN_HIB_CONNTIMEOUT", nullptr, "5", "5"},
      {false, "VEK_ORN_ENVDIR", "/v", "ORN_CONFDIR", "/o", "/v", "/v"},
      {false, "VEK_CONFDIR", "/v", "ORN_VEK_CONFDIR", nullptr, "/v", "/v"},
      {false, "VEK_SERVERDIR", "/v", "ORN_SERVERDIR", "/o", "/v", "/v"},
      {false, "VEK_LOGDIR", "/v", "ORN_LOGDIR", "/o", "/v", "/v"},
      {false, "VEK_ORN_ENVDIR", "/v", "ORN_VEK_ENVDIR", "/o", "/v", "/o"},  // not a pair
      {true, "VEK_MASTER_LIST", "v", "ORN_MASTER_LIST", "o", "o", "o"},
      {true, "VEK_MASTER_LIST", "v", "ORN_MASTER_LIST", nullptr, "v", "v"},
      {true, "VEK_HIB_PORT", "6881", "ORN_HIB_PORT", "7881", "7881", "7881"},
      {true, "VEK_RSH", "ssh", "ORN_RSH", "rsh", "rsh", "rsh"},
      {true, "VEK_STRIP_DOMAIN", ".v.org", "ORN_STRIP_DOMAIN", ".o.org", ".o.org", ".o.org"},
      {true, "VEK_HOST_NET_FILTER", "v", "ORN_PREFERRED_IP_MASK", "o", "o", "o"},
      {true, "VEK_API_RECVTIMEOUT", nullptr, "ORN_HIB_RECVTIMEOUT", "9", "9", "9"},
      {true, "VEK_SERVERDIR", "/v", "ORN_SERVERDIR", "/o", "/v", "/o"},  // not reconciled
      {true, "VEK_CONFDIR", "/v", "ORN_VEK_CONFDIR", nullptr, "/v", nullptr},
      {true, "VEK_LOGDIR", "/v", "ORN_LOGDIR", "/o", "/v", "/o"},
      {true, "VEK_LOGDIR", "/v", "ORN_LOGDIR", "", "/v", "/v"},
      {true, "VEK_LOG_MASK", "LOG_ERR", "ORN_LOG_MASK", nullptr, "LOG_ERR", "LOG_ERR"},
      {true, "VEK_TMPDIR", nullptr, "ORN_TMPDIR", "", nullptr, ""},
  };
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    ASSERT_EQ(setConfParam(c.vekKey, c.vekValue), 0);
    ASSERT_EQ(setConfParam(c.ornKey, c.ornValue), 0);
    if (c.orn) {
      convertToOrnParams();
    } else {
      convertAllToVekParams();
    }
    const std::string label = std::string(c.orn ? "orn " : "vek ") + c.vekKey + "/" + c.ornKey;
    for (const auto &[key, want] : {std::pair{c.vekKey, c.wantVek}, std::pair{c.ornKey, c.wantOrn}}) {
      const config_param *entry = nullptr;
      for (const config_param *p = vekParams; p->name != nullptr; ++p) {
        if (std::string(p->name) == key) entry = p;
      }
      ASSERT_NE(entry, nullptr) << key;
      if (want == nullptr) {
        EXPECT_EQ(entry->value, nullptr) << label << " " << key;
      } else {
        EXPECT_STREQ(entry->value, want) << label << " " << key;
      }
    }
  }
}

TEST_F(ConfEnvTest, ConvertToOrnJoinsStartupUsers) {
  vekStartupParams[VSP_VEK_STARTUP_USERS].value = strdup("alice");
  vekStartupParams[VSP_ORN_STARTUP_USERS].value = strdup("bob");
  setConfParam("VEK_TMPDIR", "/vtmp");
  setConfParam("ORN_TMPDIR", "/otmp");
  convertToOrnParams();
  EXPECT_STREQ(vekStartupParams[VSP_ORN_STARTUP_USERS].value, "bob alice");
  EXPECT_STREQ(Base(VP_ORN_TMPDIR), "/otmp") << "a set ORN_TMPDIR is kept";
}

TEST_F(ConfEnvTest, TempDirNonPrivilegedPortsAndHibFetchSwitch) {
  setConfParam("VEK_TMPDIR", root_.c_str());
  EXPECT_EQ(std::string(getTempDir_()), root_.string());
  // The decision is logged: debug lines for yes and no, a warning for a
  // value that is neither.
  struct Case {
    const char *wem, *ports;
    int want;
    const char *logged;  // null: nothing
  } cases[] = {
      {"Y", "N", 1, "nonPrivilegedPorts: VEK will use non-privileged ports to communicate"},
      {nullptr, "N", 0, "nonPrivilegedPorts: VEK will use privileged ports to communicate"},
      {nullptr, "y", 1, "nonPrivilegedPorts: VEK will use non-privileged ports to communicate"},
      {nullptr, "bad", 1, "nonPrivilegedPorts: VEK_NON_PRIVILEGED_PORTS has invalid value."},
      {nullptr, nullptr, 1, nullptr},
  };
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    setConfParam("ORN_SIMPLIFIED_WEM", c.wem);
    setConfParam("VEK_NON_PRIVILEGED_PORTS", c.ports);
    vk_resetlog_();
    _vk_openlog("confenv_test", nullptr, 1, "LOG_DEBUG");
    testing::internal::CaptureStderr();
    EXPECT_EQ(nonPrivilegedPorts(), c.want) << (c.ports ? c.ports : "(none)");
    EXPECT_EQ(nonPrivilegedPorts(), c.want) << "decided once";
    const std::string err = testing::internal::GetCapturedStderr();
    vk_resetlog_();
    if (c.logged != nullptr) {
      const size_t at = err.find(c.logged);
      EXPECT_NE(at, std::string::npos) << err;
      EXPECT_EQ(err.find(c.logged, at + 1), std::string::npos) << "logged once: " << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  setConfParam("VEK_GET_CONF", "hib");
  EXPECT_EQ(getConfFromHib(), 1);
  setCallhib(0);
  EXPECT_EQ(getConfFromHib(), 0);
  setCallhib(1);
}

// A stand-in for the daemon call: fails the first failures calls, then
// answers with contents, passed through the real reply codec.
struct FakeHib {
  static inline int calls = 0;
  static inline int failures = 0;
  static inline std::vector<int> options;
  static inline std::string contents;
  static inline std::string requested;
  static int Call(int op, void *request, bool_t (*reqFn)(XDR *, void *, struct ORNHeader *),
                  void *reply, bool_t (*repFn)(XDR *, void *, struct ORNHeader *), char *host,
                  int opts, struct ORNHeader *) {
    ++calls;
    options.push_back(opts);
    EXPECT_EQ(op, 19);
    EXPECT_EQ(host, nullptr);
    char buf[8192];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(reqFn(&x, request, nullptr));
    XDR in;
    xdrmem_create(&in, buf, xdr_getpos(&x), XDR_DECODE);
    struct hibConfRequest decoded = {};
    EXPECT_TRUE(xdr_hibConfRequest(&in, &decoded, nullptr));
    requested = decoded.fileName;
    if (calls <= failures) {
      vkerrno = 4;
      return -1;
    }
    char *text = contents.data();
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(xdr_string(&x, &text, 8000));
    xdrmem_create(&in, buf, xdr_getpos(&x), XDR_DECODE);
    return repFn(&in, reply, nullptr) ? 0 : -1;
  }
  static void Sleep(int seconds) { EXPECT_EQ(seconds, 10); }
  static void Arm(int fail, std::string text) {
    calls = 0;
    failures = fail;
    options.clear();
    contents = std::move(text);
    vek::confenv_testing::SetHibCall(Call);
    vek::confenv_testing::SetSleeper(Sleep);
  }
};

TEST_F(ConfEnvTest, ConfigurationFromTheDaemonFillsWithoutOverwriting) {
  Write(cluster_ / "vek.conf",
        "VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\nVEK_SERVERDIR=/s\nVEK_GET_CONF=HIB\n"
        "VEK_SERVER_HOSTS=h1\nVEK_MASTER_LIST=local\n");
  FakeHib::Arm(2, "VEK_ENABLE_ORN=N\nVEK_MASTER_LIST=frommaster\nVEK_LOGDIR=/m/log\nBAD= x\n");
  struct config_param user[] = {{"VEK_LOGDIR", nullptr}, {nullptr, nullptr}};
  std::string dir = cluster_.string();
  EXPECT_EQ(initenv_(user, dir.data()), -1);
  EXPECT_EQ(vkerrno, 68) << "the bad line of the daemon's copy is reported";
  EXPECT_EQ(getConfErrLine_(), 4);
  EXPECT_EQ(FakeHib::calls, 3);
  EXPECT_EQ(FakeHib::requested, "vek.conf");
  EXPECT_STREQ(Base(VP_VEK_MASTER_LIST), "local") << "values already present are kept";
  EXPECT_STREQ(Base(VP_VEK_LOGDIR), "/m/log");
  EXPECT_STREQ(user[0].value, "/m/log");
  free(user[0].value);
}

TEST_F(ConfEnvTest, ConfigurationFromTheDaemonRetriesUpToTheLimit) {
  struct Case {
    const char *extra;
    int expectedCalls;
    bool tcpFromSecondRetry;
  } cases[] = {
      {"", 91, false},
      {"VEK_GETCONF_MAX=3\nVEK_CALL_HIB_WITH_TCP=y\n", 4, true},
      {"VEK_GETCONF_MAX=-2\n", 91, false},
  };
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    Write(cluster_ / "vek.conf", std::string("VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\nVEK_SERVERDIR=/s\n"
                                             "VEK_GET_CONF=hib\nVEK_SERVER_HOSTS=h1\n") + c.extra);
    FakeHib::Arm(1000, "");
    std::string dir = cluster_.string();
    EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
    EXPECT_EQ(vkerrno, 109);
    ASSERT_EQ(FakeHib::calls, c.expectedCalls) << c.extra;
    for (int i = 0; i < c.expectedCalls; ++i) {
      EXPECT_EQ(FakeHib::options[i], (c.tcpFromSecondRetry && i >= 2) ? 4 : 0) << i;
    }
  }
}

TEST_F(ConfEnvTest, ConfigurationFromTheDaemonChecksContentsAndOrnSetting) {
  struct Case {
    const char *contents;
    int code;
  } cases[] = {
      {"", 83},
      {"VEK_MASTER_LIST=m\n", 109},  // master runs ORN, this host does not
  };
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    Write(cluster_ / "vek.conf", "VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\nVEK_SERVERDIR=/s\n"
                                 "VEK_GET_CONF=HIB\nVEK_SERVER_HOSTS=m\n");
    FakeHib::Arm(0, c.contents);
    std::string dir = cluster_.string();
    EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
    EXPECT_EQ(vkerrno, c.code) << c.contents;
    EXPECT_EQ(FakeHib::calls, 1);
  }
}

// The daemon is asked only when VEK_SERVER_HOSTS is set at all; an empty
// value still asks, and then any other non-empty host list will do.
TEST_F(ConfEnvTest, DaemonFetchNeedsServerHostsSet) {
  struct Case {
    const char *hostLines;
    int rc;
    int code;
    int calls;
  } cases[] = {
      {"VEK_MASTER_LIST=m\n", 0, 0, 0},
      {"VEK_SERVER_HOSTS=\nVEK_MASTER_LIST=m\n", 0, 0, 1},
      {"VEK_SERVER_HOSTS=\n", -1, 109, 0},
  };
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    Write(cluster_ / "vek.conf", std::string("VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\nVEK_SERVERDIR=/s\n"
                                             "VEK_GET_CONF=HIB\n") + c.hostLines);
    FakeHib::Arm(0, "VEK_ENABLE_ORN=N\nVEK_RSH=fromdaemon\n");
    std::string dir = cluster_.string();
    EXPECT_EQ(initenv_(nullptr, dir.data()), c.rc) << c.hostLines;
    if (c.rc < 0) {
      EXPECT_EQ(vkerrno, c.code) << c.hostLines;
    }
    EXPECT_EQ(FakeHib::calls, c.calls) << c.hostLines;
    if (c.calls > 0) {
      EXPECT_STREQ(Base(VP_VEK_RSH), "fromdaemon");
    }
  }
}

TEST_F(ConfEnvTest, ConfigurationFromTheDaemonFailsWhileItCannotBeReached) {
  // Without any host list there is nobody to ask.
  EXPECT_EQ(readhibconfenv(nullptr, nullptr), -1);
  EXPECT_EQ(vkerrno, 109);
}

}  // namespace
