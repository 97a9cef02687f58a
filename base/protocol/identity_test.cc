/*
 * Tests the identity operations through their public gate: the defaults without a library, a
 * library loaded from VEK_SERVERDIR (only when run as root), libraries that are refused or
 * incomplete, domain mapping in both directions, names that do not fit, and the retried password
 * lookup. Each test gets a fresh identity state and an empty temporary server directory from the
 * fixture, and a library is a copy of a test build placed under the expected file name. Expected
 * names come from the password entry of the real user running the tests.
 */
#include "base/protocol/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/protocol/auth.h"
#include "base/protocol/confenv.h"
#include "base/protocol/identity_testing.h"
#include "base/runtime/syslog_capture_test_util.h"
#include "base/runtime/vkerrno.h"

namespace {

namespace fs = std::filesystem;

// Empty when the running user has no password entry.
std::string AccountName() {
  const struct passwd *pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// A fresh identity state, a scratch VEK_SERVERDIR and no user domains for
// every test; everything is put back afterwards.
class Identity : public ::testing::Test {
 public:
  // The state is reset before the configuration is set, so the first identity call in the test
  // loads with this test's directory.
  void SetUp() override {
    vek::identity_testing::Reset();
    char tmpl[] = "/tmp/identity_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(setConfParam("VEK_SERVERDIR", dir_.c_str()), 0);
    ASSERT_EQ(setConfParam("VEK_USER_DOMAIN", nullptr), 0);
    unsetenv("VEK_EXECUTE_DOMAIN");
  }
  // Reset runs before the directory is removed, so a loaded library is closed first.
  void TearDown() override {
    vek::identity_testing::Reset();
    setConfParam("VEK_SERVERDIR", nullptr);
    setConfParam("VEK_USER_DOMAIN", nullptr);
    unsetenv("VEK_EXECUTE_DOMAIN");
    fs::remove_all(dir_);
  }
  std::string LibPath() const { return dir_ + "/libornid.so"; }
  // The copy is owned by the running user; the tests that call this skip unless that user is root,
  // so the owner is root unless changed afterwards.
  void InstallLib(const char *built, mode_t mode) {
    fs::copy_file(built, LibPath(), fs::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(LibPath().c_str(), mode), 0);
  }
  std::string dir_;
};

// With an empty server directory dlopen fails, and with no directory no load is tried; both must
// fall back to the defaults. Reset in each round makes the second round load again.
TEST_F(Identity, WithoutLibraryTheClusterNameIsTheAccountName) {
  for (bool withDir : {true, false}) {
    SCOPED_TRACE(withDir ? "empty VEK_SERVERDIR" : "no VEK_SERVERDIR");
    vek::identity_testing::Reset();
    if (!withDir) {
      ASSERT_EQ(setConfParam("VEK_SERVERDIR", nullptr), 0);
    }
    char name[VEK_AUTH_NAME_SIZE];
    ASSERT_EQ(getVEKUser_(name, sizeof name), 0);
    EXPECT_EQ(name, AccountName());
    ASSERT_EQ(getVEKUserByName_("somebody", name, sizeof name), 0);
    EXPECT_STREQ(name, "somebody");
    ASSERT_EQ(getOSUserName_("somebody", name, sizeof name), 0);
    EXPECT_STREQ(name, "somebody");
    uid_t uid = 0;
    ASSERT_EQ(getOSUid_(AccountName().c_str(), &uid), 0);
    EXPECT_EQ(uid, getuid());

    vekAuth auth;
    // Filling with 0x5a makes the test fail for any checked field the call does not write.
    std::memset(&auth, 0x5a, sizeof auth);
    ASSERT_EQ(authWithoutQverify_(&auth), 0);
    EXPECT_EQ(auth.userName, AccountName());
    EXPECT_EQ(auth.uid, static_cast<int>(getuid()));
    EXPECT_EQ(auth.gid, static_cast<int>(getgid()));
    EXPECT_EQ(auth.kind, 0);
    EXPECT_EQ(auth.k.value, 0);
    EXPECT_EQ(auth.options, 0);
  }
}

TEST_F(Identity, LibraryOwnedByRootSuppliesAllFiveOperations) {
  if (geteuid() != 0) GTEST_SKIP() << "a root-owned library needs root to install";
  InstallLib(VEK_TEST_IDLIB_FULL, 0755);
  char name[VEK_AUTH_NAME_SIZE];
  ASSERT_EQ(getVEKUser_(name, sizeof name), 0);
  EXPECT_STREQ(name, "idlib_user");
  ASSERT_EQ(getVEKUserByName_("joe", name, sizeof name), 0);
  EXPECT_STREQ(name, "id_joe");
  ASSERT_EQ(getVEKUserByUid_(7, name, sizeof name), 0);
  EXPECT_STREQ(name, "id_7");
  ASSERT_EQ(getOSUserName_("id_joe", name, sizeof name), 0);
  EXPECT_STREQ(name, "joe");
  uid_t uid = 0;
  ASSERT_EQ(getOSUid_("id_joe", &uid), 0);
  // 4242, like the names above, is what the full test library returns.
  EXPECT_EQ(uid, 4242u);

  // A status from the library becomes vkerrno.
  vkerrno = 0;
  // The library refuses "joe" with VKE_BAD_USER; getpwvekuser_ reports the same failure as
  // VKE_INTERNAL.
  EXPECT_EQ(getOSUserName_("joe", name, sizeof name), -1);
  EXPECT_EQ(vkerrno, VKE_BAD_USER);
  EXPECT_EQ(getpwvekuser_("joe"), nullptr);
  EXPECT_EQ(vkerrno, VKE_INTERNAL);

  vekAuth auth{};
  ASSERT_EQ(authWithoutQverify_(&auth), 0);
  EXPECT_STREQ(auth.userName, "idlib_user");
}

// Five ways a library can be broken: group- or world-writable, not owned by root, a symbolic link,
// or missing getOSUid_. Each must fail every operation with VKE_INTERNAL in two rounds, and its
// message must be logged exactly once, which shows initIdLib ran only once.
TEST_F(Identity, BrokenLibraryFailsEveryCallUntilRestart) {
  if (geteuid() != 0) GTEST_SKIP() << "ownership cases need root";
  struct Case {
    const char *what;
    void (*install)(Identity *t);
    const char *logged;  // the warning or error, after "initIdLib: "
  } cases[] = {
      {"group-writable", [](Identity *t) { t->InstallLib(VEK_TEST_IDLIB_FULL, 0775); },
       "Library %s must not be writable by group or other"},
      {"writable by others", [](Identity *t) { t->InstallLib(VEK_TEST_IDLIB_FULL, 0757); },
       "Library %s must not be writable by group or other"},
      {"not owned by root",
       [](Identity *t) {
         t->InstallLib(VEK_TEST_IDLIB_FULL, 0755);
         // Owner uid 1 with group 0.
         ASSERT_EQ(chown(t->LibPath().c_str(), 1, 0), 0);
       },
       "Library %s must be owned by root"},
      {"symbolic link",
       [](Identity *t) {
         const std::string real = t->dir_ + "/real.so";
         fs::copy_file(VEK_TEST_IDLIB_FULL, real);
         ASSERT_EQ(chmod(real.c_str(), 0755), 0);
         fs::create_symlink(real, t->LibPath());
       },
       "Library %s must not be a symbolic link"},
      {"missing symbol", [](Identity *t) { t->InstallLib(VEK_TEST_IDLIB_PARTIAL, 0755); },
       "Error loading symbol getOSUid_ from library %s: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vek::identity_testing::Reset();
    // The directory is emptied, so the previous case's library or link does not remain.
    for (const auto &entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    c.install(this);
    vk_test::SyslogCapture capture("LOG_DEBUG");
    char name[VEK_AUTH_NAME_SIZE];
    uid_t uid = 0;
    // Twice: the failure is not forgotten after the first call.
    for (int round = 0; round < 2; ++round) {
      vkerrno = 0;
      EXPECT_EQ(getVEKUser_(name, sizeof name), -1);
      EXPECT_EQ(vkerrno, VKE_INTERNAL);
      vkerrno = 0;
      EXPECT_EQ(getVEKUserByName_("joe", name, sizeof name), -1);
      EXPECT_EQ(vkerrno, VKE_INTERNAL);
      // vkerrno is not cleared before these three calls, so only the last check below covers them.
      EXPECT_EQ(getVEKUserByUid_(0, name, sizeof name), -1);
      EXPECT_EQ(getOSUserName_("joe", name, sizeof name), -1);
      EXPECT_EQ(getOSUid_("joe", &uid), -1);
      EXPECT_EQ(vkerrno, VKE_INTERNAL);
    }
    vekAuth auth{};
    EXPECT_EQ(authWithoutQverify_(&auth), -1);
    EXPECT_EQ(vkerrno, VKE_INTERNAL);

    // The expected line, with the library path in place of %s, is matched as a prefix, since the
    // missing-symbol message is followed by error text.
    std::string want = std::string("initIdLib: ") + c.logged;
    want.replace(want.find("%s"), 2, LibPath());
    const auto &lines = vk_test::SyslogCapture::lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string &l) { return l.rfind(want, 0) == 0; }),
              1)
        << want;
  }
}

TEST_F(Identity, DomainNamesMapBothWaysWithoutRegardToCase) {
  // "corp" in VEK_EXECUTE_DOMAIN matches CORP without regard to case, and the double blank
  // separates entries like a colon.
  ASSERT_EQ(setConfParam("VEK_USER_DOMAIN", "LAB:CORP  OTHER"), 0);
  setenv("VEK_EXECUTE_DOMAIN", "corp", 1);
  char name[VEK_AUTH_NAME_SIZE];

  // Off by default: the plain account name.
  ASSERT_EQ(getVEKUser_(name, sizeof name), 0);
  EXPECT_EQ(name, AccountName());

  EXPECT_EQ(setUseDomainName_(1), 0);
  ASSERT_EQ(getVEKUser_(name, sizeof name), 0);
  // The prefix keeps the case given in VEK_EXECUTE_DOMAIN.
  EXPECT_EQ(name, "corp\\" + AccountName());
  char back[VEK_AUTH_NAME_SIZE];
  ASSERT_EQ(getOSUserName_(name, back, sizeof back), 0);
  EXPECT_EQ(back, AccountName());
  const struct passwd *pw = getpwvekuser_(name);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->pw_uid, getuid());
  uid_t uid = 0;
  ASSERT_EQ(getOSUid_(name, &uid), 0);
  EXPECT_EQ(uid, getuid());

  // A domain that is not a user domain is not prefixed and not stripped.
  setenv("VEK_EXECUTE_DOMAIN", "elsewhere", 1);
  ASSERT_EQ(getVEKUser_(name, sizeof name), 0);
  EXPECT_EQ(name, AccountName());
  ASSERT_EQ(getOSUserName_("elsewhere\\joe", back, sizeof back), 0);
  // User domains are configured but "elsewhere" is not one of them, so the name comes back whole
  // instead of failing.
  EXPECT_STREQ(back, "elsewhere\\joe");

  // 7 is rejected with 3 and leaves the mode on, so turning it off returns the previous value, 1.
  EXPECT_EQ(setUseDomainName_(7), 3);
  EXPECT_EQ(setUseDomainName_(0), 1);

  // A name with a domain when no user domains are configured is unknown.
  ASSERT_EQ(setConfParam("VEK_USER_DOMAIN", nullptr), 0);
  vkerrno = 0;
  // Without user domains, a name with a backslash is an unknown user, and getpwvekuser_ reports
  // the same failure as VKE_INTERNAL.
  EXPECT_EQ(getOSUserName_("corp\\joe", back, sizeof back), -1);
  EXPECT_EQ(vkerrno, VKE_BAD_USER);
  EXPECT_EQ(getpwvekuser_("corp\\joe"), nullptr);
  EXPECT_EQ(vkerrno, VKE_INTERNAL);
}

TEST_F(Identity, DomainTests) {
  // A colon plus a blank still gives two entries, LAB and corp.
  ASSERT_EQ(setConfParam("VEK_USER_DOMAIN", "LAB: corp"), 0);
  struct Case {
    const char *name;
    int inDomain;
    const char *stripped;
  } cases[] = {
      {"lab\\joe", 1, "joe"},
      {"CORP\\a\\b", 1, "a\\b"},
      {"other\\joe", 0, "other\\joe"},
      {"joe", 0, "joe"},
      {"\\joe", 0, "\\joe"},
      {"la\\joe", 0, "la\\joe"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isUsrInUsrDomain_(c.name), c.inDomain);
    std::string copy = c.name;
    EXPECT_STREQ(stripDomainFromUsrName(copy.data()), c.stripped);
  }
  EXPECT_EQ(domainInUsrDomain_("Lab"), 1);
  EXPECT_EQ(domainInUsrDomain_(nullptr), 0);
  EXPECT_EQ(domainInUsrDomain_(""), 0);
  // The domain part is taken from the first 79 characters only.
  const std::string far = std::string(80, 'x') + "\\joe";
  EXPECT_EQ(isUsrInUsrDomain_(far.c_str()), 0);
}

TEST_F(Identity, NamesThatDoNotFitAreStatusThree) {
  // fits leaves exactly one byte for the terminator; tooLong leaves none.
  const std::string fits(VEK_AUTH_NAME_SIZE - 1, 'a');
  const std::string tooLong(VEK_AUTH_NAME_SIZE, 'a');
  char name[VEK_AUTH_NAME_SIZE];
  ASSERT_EQ(getVEKUserByName_(fits.c_str(), name, sizeof name), 0);
  EXPECT_EQ(name, fits);
  vkerrno = 0;
  EXPECT_EQ(getVEKUserByName_(tooLong.c_str(), name, sizeof name), -1);
  EXPECT_EQ(vkerrno, VKE_BAD_ARGS);
  vkerrno = 0;
  EXPECT_EQ(getOSUserName_(tooLong.c_str(), name, sizeof name), -1);
  EXPECT_EQ(vkerrno, VKE_BAD_ARGS);

  // A domain prefix that pushes the caller's name to 40 characters or more:
  // the credential is not built.
  const std::string domain(VEK_AUTH_NAME_SIZE - 1 - AccountName().size(), 'd');
  ASSERT_EQ(setConfParam("VEK_USER_DOMAIN", domain.c_str()), 0);
  setenv("VEK_EXECUTE_DOMAIN", domain.c_str(), 1);
  setUseDomainName_(1);
  vekAuth auth{};
  vkerrno = 0;
  EXPECT_EQ(authWithoutQverify_(&auth), -1);
  EXPECT_EQ(vkerrno, VKE_BAD_ARGS);
  setenv("VEK_EXECUTE_DOMAIN", domain.substr(1).c_str(), 1);
  // Both the execute domain and the configured domain are shortened, so the prefix is still a user
  // domain.
  ASSERT_EQ(setConfParam("VEK_USER_DOMAIN", domain.substr(1).c_str()), 0);
  ASSERT_EQ(authWithoutQverify_(&auth), 0);
  EXPECT_EQ(std::strlen(auth.userName), VEK_AUTH_NAME_SIZE - 1u);
  EXPECT_EQ(authWithoutQverify_(nullptr), -1);
}

// Password lookups for the retry test: count calls, find the account only
// on the second.
int lookups = 0;
// Finds the account only from the second call on, so success depends on the retry.
struct passwd *SecondTimeLucky(const char *name) {
  ++lookups;
  return lookups >= 2 ? getpwnam(name) : nullptr;
}
struct passwd *NeverFound(const char *) {
  ++lookups;
  return nullptr;
}

// getOSUid_ and getpwvekuser_ both look up through getpwnamEnforceRetry, so each must call the
// lookup exactly twice. getOSUserName_ makes no lookup, so the failure in getpwvekuser_ is
// VKE_BAD_USER from the lookup itself.
TEST_F(Identity, PasswordLookupByNameIsTriedTwice) {
  const std::string me = AccountName();
  vek::identity_testing::SetPasswdByName(SecondTimeLucky);
  lookups = 0;
  uid_t uid = 0;
  ASSERT_EQ(getOSUid_(me.c_str(), &uid), 0);
  EXPECT_EQ(uid, getuid());
  EXPECT_EQ(lookups, 2);

  vek::identity_testing::SetPasswdByName(NeverFound);
  lookups = 0;
  vkerrno = 0;
  EXPECT_EQ(getOSUid_(me.c_str(), &uid), -1);
  EXPECT_EQ(uid, static_cast<uid_t>(-1));
  EXPECT_EQ(vkerrno, VKE_BAD_USER);
  EXPECT_EQ(lookups, 2);
  lookups = 0;
  EXPECT_EQ(getpwvekuser_(me.c_str()), nullptr);
  EXPECT_EQ(vkerrno, VKE_BAD_USER);
  EXPECT_EQ(lookups, 2);
}

}  // namespace
