/*
 * Tests the name service through its public calls, with the system resolver, clock and local host
 * name replaced by a fake installed in a vkEnv. Each test starts from ns_testing::Reset, a fresh
 * FakeResolver, an empty log capture and a scratch directory, then calls ns_init_ through init(),
 * whose lambda edits the nsInitParams first. The fake records every forward and reverse question
 * in `asked`, so tests tell cached answers from fresh ones by counting resolver calls. Lookups go
 * through lookup(), which turns the returned list into address text and releases it. Log lines
 * reach messages() through the capture hook and are checked with logged().
 */
#include "base/runtime/name_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/name_service_testing.h"
#include "base/runtime/vk_env_testing.h"
#include "base/runtime/vklog.h"

namespace {

namespace fs = std::filesystem;

// The system resolver as the tests see it: names with their addresses and
// canonical name, every question recorded.
struct FakeResolver {
  // One canned answer: each text holding a ':' becomes an IPv6 element, any other an IPv4 one, in
  // this order.
  struct Answer {
    std::vector<std::string> addresses;
    std::string canon;
  };
  std::map<std::string, Answer> answers;
  // Forward questions are recorded as the node name, reverse ones as "addr:" followed by the
  // address text.
  std::vector<std::string> asked;
  std::map<std::string, std::string> reverse;  // address text -> name
  // Returned by env.now; tests advance it to move cached records past their time to live.
  time_t now = 1700000000;
  // The test process id, compared with getpid() so a forked resolver child can behave differently
  // from the test process.
  pid_t testPid = 0;
  // When set, any process other than the test process blocks forever inside fake_getaddrinfo.
  bool hangInChild = false;
  std::string hostName = "vm-test";
};
// A function-local static, so the captureless lambdas and plain functions stored in vkEnv can
// reach it; SetUp replaces it whole.
FakeResolver &fake() {
  static FakeResolver f;
  return f;
}

// Installed as env.freeaddrinfo; every element, its address and its canonical name come from
// separate calloc/strdup calls in fake_getaddrinfo, so each is freed on its own.
void free_chain(addrinfo *ai) {
  while (ai != nullptr) {
    addrinfo *next = ai->ai_next;
    free(ai->ai_canonname);
    free(ai->ai_addr);
    free(ai);
    ai = next;
  }
}

int fake_getaddrinfo(const char *node, const char *, const addrinfo *hints, addrinfo **res) {
  // In a forked child the pid differs from testPid, so the child never records or answers and the
  // parent sees nothing in `asked`.
  if (fake().hangInChild && getpid() != fake().testPid) {
    for (;;) pause();  // a resolver that never answers
  }
  // Recorded before the table lookup, so questions about unknown names are counted too.
  fake().asked.emplace_back(node);
  auto it = fake().answers.find(node);
  if (it == fake().answers.end()) return EAI_NONAME;
  addrinfo *head = nullptr;
  // tail always points at the link to fill next, so elements are appended without walking the
  // list.
  addrinfo **tail = &head;
  for (const std::string &text : it->second.addresses) {
    auto *ss = static_cast<sockaddr_storage *>(calloc(1, sizeof(sockaddr_storage)));
    socklen_t len;
    if (text.find(':') != std::string::npos) {
      if (hints != nullptr && hints->ai_family == AF_INET) {
        free(ss);
        continue;
      }
      auto *a = reinterpret_cast<sockaddr_in6 *>(ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      if (hints != nullptr && hints->ai_family == AF_INET6) {
        free(ss);
        continue;
      }
      auto *a = reinterpret_cast<sockaddr_in *>(ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, text.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    auto *ai = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo)));
    ai->ai_family = ss->ss_family;
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_addr = reinterpret_cast<sockaddr *>(ss);
    ai->ai_addrlen = len;
    // head is still null only for the first element kept, so the canonical name is attached once,
    // at the head.
    if (head == nullptr && !it->second.canon.empty()) ai->ai_canonname = strdup(it->second.canon.c_str());
    *tail = ai;
    tail = &ai->ai_next;
  }
  // Every address was filtered out by family, which counts as an unknown name.
  if (head == nullptr) return EAI_NONAME;
  *res = head;
  return 0;
}

// Any family other than AF_INET is read as IPv6; the name is copied with snprintf, so it is cut to
// hostlen - 1 characters.
int fake_getnameinfo(const sockaddr *sa, socklen_t, char *host, socklen_t hostlen, char *, socklen_t, int) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text, sizeof text);
  }
  fake().asked.push_back(std::string("addr:") + text);
  auto it = fake().reverse.find(text);
  if (it == fake().reverse.end()) return EAI_NONAME;
  snprintf(host, hostlen, "%s", it->second.c_str());
  return 0;
}

std::vector<std::pair<int, std::string>> &messages() {
  static std::vector<std::pair<int, std::string>> m;
  return m;
}

// Installed as the service's log hook in init().
void capture(int level, const char *text) { messages().emplace_back(level, text); }

// Matches the whole message text exactly; the level is ignored.
bool logged(const std::string &text) {
  for (const auto &[level, t] : messages()) {
    if (t == text) return true;
  }
  return false;
}

// Each address text is copied into a std::string as it is produced, in list order.
std::vector<std::string> addresses_of(const addrinfo *ai) {
  std::vector<std::string> out;
  for (; ai != nullptr; ai = ai->ai_next) out.emplace_back(sockaddr_ntop_address(ai->ai_addr));
  return out;
}

class NameServiceTest : public ::testing::Test {
 protected:
  NameServiceTest() : env_(make_env()) {}

  // Starts from the default environment and swaps only the resolver calls, the clock and
  // gethostname; the lambdas capture nothing so they convert to the function pointers vkEnv holds.
  static vkEnv make_env() {
    vkEnv env = *vk_defaultEnv();
    env.getaddrinfo = fake_getaddrinfo;
    env.freeaddrinfo = free_chain;
    env.getnameinfo = fake_getnameinfo;
    env.now = [] { return fake().now; };
    env.gethostname = [](char *name, size_t len) {
      snprintf(name, len, "%s", fake().hostName.c_str());
      return 0;
    };
    return env;
  }

  // fake() is replaced after the reset and before testPid is set, since the fresh FakeResolver
  // zeroes testPid. mkdtemp rewrites the X's of pattern in place.
  void SetUp() override {
    vek::ns_testing::Reset();
    fake() = FakeResolver();
    fake().testPid = getpid();
    messages().clear();
    char pattern[] = "/tmp/nstest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // VIRTUAL_HOSTNAME takes precedence over gethostname in vk_getmyhostname2, so it is cleared to
    // let the fake host name through.
    unsetenv("VIRTUAL_HOSTNAME");
  }
  void TearDown() override {
    vek::ns_testing::Reset();
    // Removes the scratch directory with everything tests wrote into it, including share/.
    fs::remove_all(dir_);
  }

  // The temporary stream truncates the file and is closed at the end of the statement, so the text
  // is on disk before the next lookup.
  void write_hosts(const std::string &text) { std::ofstream(dir_ + "/hosts") << text; }

  // ns_init_ over the scratch directory; fill lets a test change fields.
  template <typename Fill>
  void init(Fill fill) {
    // Cleared on every call so fields set by an earlier fill do not carry over; fill runs after
    // the defaults and may override hostsDir or logHook.
    params_ = nsInitParams{};
    params_.hostsDir = dir_.c_str();
    params_.logHook = capture;
    fill(params_);
    ASSERT_EQ(ns_init_(&params_), 0);
  }
  void init() {
    init([](nsInitParams &) {});
  }

  // The addresses of a lookup ("" entries none); the list is released.
  std::vector<std::string> lookup(const char *name, int flags = 0, std::string *canon = nullptr) {
    addrinfo *ai = ns_getAddrinfoByNameEx_(name, flags);
    std::vector<std::string> out = addresses_of(ai);
    // The canonical name is read from the head element before the list is released.
    if (canon != nullptr) *canon = ai != nullptr && ai->ai_canonname != nullptr ? ai->ai_canonname : "";
    ns_freeaddrinfo(ai);
    return out;
  }

  ScopedVkEnv env_;
  std::string dir_;
  nsInitParams params_{};
};

// With stripDomain "example.com::corp" both suffixes are cut, once and only at the end:
// "a.example.com.corp" loses ".corp" alone, "xcorp" loses "corp" without a dot, and a name equal
// to a suffix ("example.com") stays. Names are lowercased.
TEST_F(NameServiceTest, UnificationAndHostEquality) {
  init([](nsInitParams &p) { p.stripDomain = "example.com::corp"; });
  struct Case {
    const char *name;
    const char *unified;
  } cases[] = {
      {"HostA.Example.COM", "hosta"}, {"db1.corp", "db1"},     {"example.com", "example.com"},
      {"xcorp", "x"},                 {"Plain", "plain"},       {"a.example.com.corp", "a.example.com"},
      {"", ""},
  };
  for (const Case &c : cases) {
    char *u = unifyOfficialName(c.name);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u, c.unified) << c.name;
    free(u);
  }
  EXPECT_EQ(unifyOfficialName(nullptr), nullptr);

  // The cases expect names to match case-insensitively when one is a prefix of the other and the
  // longer continues with a dot: "a.b.c" matches "A.B", "hostA" does not match "hostAB". Each pair
  // is checked in both orders.
  struct Eq {
    const char *a;
    const char *b;
    int equal;
  } eqs[] = {
      {"hostA", "HOSTA.example.com", 1}, {"hostA.x", "hostA.y", 0}, {"hostA", "hostAB", 0},
      {"hosta", "HOSTA", 1},             {"", "", 1},               {"", ".x", 1},
      {"a.b.c", "A.B", 1},
  };
  for (const Eq &e : eqs) {
    EXPECT_EQ(equalHost_(e.a, e.b), e.equal) << e.a << " vs " << e.b;
    EXPECT_EQ(equalHost_(e.b, e.a), e.equal) << e.b << " vs " << e.a;
  }
  EXPECT_EQ(equalHost_(nullptr, "a"), 0);
}

// The resolver is asked the unified name, and the returned canonical name is unified too, even
// though the resolver gave "HostA.Example.COM".
TEST_F(NameServiceTest, ResolverSeesTheUnifiedName) {
  init([](nsInitParams &p) { p.stripDomain = "example.com:corp"; });
  fake().answers["hosta"] = {{"127.0.0.9"}, "HostA.Example.COM"};
  std::string canon;
  EXPECT_EQ(lookup("HostA.Example.COM", 0, &canon), (std::vector<std::string>{"127.0.0.9"}));
  EXPECT_EQ(canon, "hosta");
  EXPECT_EQ(fake().asked, (std::vector<std::string>{"hosta"}));
  // Answered from the cache afterwards, for every spelling.
  EXPECT_EQ(lookup("HOSTA"), (std::vector<std::string>{"127.0.0.9"}));
  EXPECT_EQ(fake().asked.size(), 1u);
  char buf[64];
  ASSERT_NE(ns_getHostNameByName_("hosta.corp", buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "hosta");
  EXPECT_EQ(ns_getLastEAI_(), 0);
}

// Comment lines, blank lines, a line whose first field is not an address and a line with an
// address only are skipped. The second round uses NS_REFRESH 400 days later, and the resolver must
// still never be asked for a file name.
TEST_F(NameServiceTest, HostsFileAnswersWithoutResolverAndNeverExpires) {
  write_hosts(
      "# cluster hosts\n"
      "127.0.0.5   hostb.example.com  hostb  b-alias   # trailing comment\n"
      "\n"
      "not-an-address  ignored\n"
      "127.0.0.6\tHostC\n"
      "127.0.0.7\n");
  init([](nsInitParams &p) { p.stripDomain = "example.com"; });
  struct Case {
    const char *name;
    const char *address;
    const char *canon;
  } cases[] = {
      {"hostb", "127.0.0.5", "hostb"},
      {"B-ALIAS", "127.0.0.5", "hostb"},
      {"hostb.example.com", "127.0.0.5", "hostb"},
      {"hostc", "127.0.0.6", "hostc"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case &c : cases) {
      std::string canon;
      EXPECT_EQ(lookup(c.name, round == 1 ? NS_REFRESH : 0, &canon), (std::vector<std::string>{c.address}))
          << c.name;
      EXPECT_EQ(canon, c.canon) << c.name;
    }
    fake().now += 400 * 86400;  // far beyond every time to live
  }
  EXPECT_TRUE(fake().asked.empty());
  // The skipped line left no record, so this name reaches the resolver.
  EXPECT_TRUE(lookup("ignored").empty());
  EXPECT_EQ(fake().asked, (std::vector<std::string>{"ignored"}));

  // The reverse direction knows the file's official names.
  sockaddr_storage ss{};
  ASSERT_EQ(sockaddr_pton("127.0.0.5", reinterpret_cast<sockaddr *>(&ss)), 0);
  char buf[64];
  ASSERT_NE(ns_getHostNameBySockaddr_(reinterpret_cast<sockaddr *>(&ss), buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "hostb");
}

// The file's name is unified once, to "twice.example.com", so only spellings that unify to that
// match it.
TEST_F(NameServiceTest, FileNamesAreUnifiedOnce) {
  // Cutting the suffix twice would make the name "twice" and let
  // "twice.other" match it.
  write_hosts("127.0.0.70 twice.example.com.example.com\n");
  init([](nsInitParams &p) { p.stripDomain = "example.com"; });
  std::string canon;
  EXPECT_EQ(lookup("TWICE.example.com.example.com", 0, &canon), (std::vector<std::string>{"127.0.0.70"}));
  EXPECT_EQ(canon, "twice.example.com");
  EXPECT_TRUE(lookup("twice.other").empty());
  EXPECT_EQ(fake().asked, (std::vector<std::string>{"twice.other"}));
}

// Each line is checked twice: with the cache (records loaded at init) and with the cache disabled
// (the file read on each lookup). "node042" matches node[1-100] although the range is written
// without leading zeros, and both letter and digit ranges are case-insensitive.
TEST_F(NameServiceTest, RangeLinesStandForEveryNameTheyGenerate) {
  write_hosts(
      "127.0.1.1 node[1-100]\n"
      "127.0.1.2 rack[a-f] shelf[1,5,7-9]\n"
      "127.0.1.3 [1-2]\n"
      "127.0.1.4 bad[1-2\n"
      "127.0.1.5 empty[]\n"
      "127.0.1.6 mixed[1-c]\n");
  for (bool cacheDisabled : {false, true}) {
    SCOPED_TRACE(cacheDisabled ? "read from the file" : "from the cache");
    vek::ns_testing::Reset();
    fake().asked.clear();
    messages().clear();
    init([&](nsInitParams &p) { p.hostCacheDisable = cacheDisabled ? "y" : nullptr; });
    struct Case {
      const char *name;
      const char *address;  // null: not in the file
    } cases[] = {
        {"node1", "127.0.1.1"},  {"node100", "127.0.1.1"}, {"node042", "127.0.1.1"}, {"node101", nullptr},
        {"node0", nullptr},      {"node", nullptr},        {"nodex", nullptr},       {"rackc", "127.0.1.2"},
        {"RACKF", "127.0.1.2"},  {"rackg", nullptr},       {"rack1", nullptr},       {"shelf5", "127.0.1.2"},
        {"shelf8", "127.0.1.2"}, {"shelf6", nullptr},      {"bad1", nullptr},        {"empty", nullptr},
        {"mixed1", nullptr},
    };
    for (const Case &c : cases) {
      std::string canon;
      const std::vector<std::string> got = lookup(c.name, 0, &canon);
      if (c.address == nullptr) {
        EXPECT_TRUE(got.empty()) << c.name;
      } else {
        EXPECT_EQ(got, (std::vector<std::string>{c.address})) << c.name;
        char *u = unifyOfficialName(c.name);
        // The canonical name is the unified name asked for, not the bracketed text from the file.
        EXPECT_EQ(canon, u) << "a range line answers with the generated name";
        free(u);
      }
    }
    EXPECT_EQ(std::count(fake().asked.begin(), fake().asked.end(), std::string("node1")), 0);
    // Malformed ranges are only logged when the file is loaded into the cache.
    if (!cacheDisabled) {
      EXPECT_TRUE(logged("isValidRange: [1-2] does not contain a name"));
      EXPECT_TRUE(logged("isValidRange: [] do not match in bad[1-2"));
      EXPECT_TRUE(logged("isValidRange: empty[] contains NULL range specification"));
      EXPECT_TRUE(logged("isValidRange: mixed[1-c] Cannot mix digital and alphabetical indices"));
    }
  }
}

// A negative record is stale once its age reaches the time to live: "60" is still cached after 30
// s but not after 61 s, and "1" is asked again after exactly 1 s. "0" caches nothing; null, "abc"
// and "-5" all fall back to the 60-second default, so 59 s later is still cached.
TEST_F(NameServiceTest, NegativeAnswersAreCachedForTheirTimeToLive) {
  struct Case {
    const char *ttl;   // negative time to live text
    int laterSeconds;  // when the second lookup happens
    size_t calls;      // resolver calls for both lookups
  } cases[] = {
      {"60", 30, 1}, {"60", 61, 2}, {"0", 0, 2}, {nullptr, 59, 1}, {"abc", 59, 1}, {"-5", 59, 1}, {"1", 1, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ttl != nullptr ? c.ttl : "(default)");
    vek::ns_testing::Reset();
    fake().asked.clear();
    fake().now = 1700000000;
    init([&](nsInitParams &p) { p.negativeTtl = c.ttl; });
    EXPECT_TRUE(lookup("ghost").empty());
    EXPECT_EQ(ns_getLastEAI_(), EAI_NONAME);
    fake().now += c.laterSeconds;
    EXPECT_TRUE(lookup("ghost").empty());
    EXPECT_EQ(ns_getLastEAI_(), EAI_NONAME) << "a cached answer keeps its resolver error";
    EXPECT_EQ(fake().asked.size(), c.calls);
  }
  // A refresh asks again despite the cached negative answer.
  EXPECT_TRUE(lookup("ghost").empty());
  const size_t before = fake().asked.size();
  fake().answers["ghost"] = {{"127.0.0.44"}, ""};
  EXPECT_EQ(lookup("ghost", NS_REFRESH), (std::vector<std::string>{"127.0.0.44"}));
  EXPECT_EQ(fake().asked.size(), before + 1);
}

// Only the attribute word from the callback changes between cases: 0 and 0xa keep the negative
// answer (one resolver call), 0x2 does not (two calls). The value lives in a static so the
// captureless lambda can read it.
TEST_F(NameServiceTest, DhcpHostsAreNotRememberedAsUnknown) {
  struct Case {
    int attributes;  // from the host attribute callback
    size_t calls;    // resolver calls for two lookups of an unknown host
  } cases[] = {{0, 1}, {0x2, 2}, {0xa, 1}};
  for (const Case &c : cases) {
    vek::ns_testing::Reset();
    fake().asked.clear();
    static int attributes;
    attributes = c.attributes;
    ns_setGetHostAttribFuncPointer_([](const char *) { return attributes; });
    init([](nsInitParams &p) { p.dhcp = "y"; });
    EXPECT_EQ(ns_getAddrinfoByName_("roamer"), nullptr);
    EXPECT_EQ(ns_getAddrinfoByName_("roamer"), nullptr) << "no address-less answer";
    EXPECT_EQ(fake().asked.size(), c.calls) << c.attributes;
  }
}

// ".hosts.dnscache" in the hosts directory is loaded only in daemon mode with dnsCache set;
// otherwise the resolver is asked.
TEST_F(NameServiceTest, DaemonsLoadTheDnsCacheFile) {
  std::ofstream(dir_ + "/.hosts.dnscache") << "127.0.6.1 cached.site cached\n";
  for (bool daemon : {false, true}) {
    vek::ns_testing::Reset();
    fake().asked.clear();
    ns_setDaemonMode_(daemon);
    init([](nsInitParams &p) { p.dnsCache = 1; });
    EXPECT_EQ(lookup("cached"), daemon ? std::vector<std::string>{"127.0.6.1"} : std::vector<std::string>{});
    EXPECT_EQ(fake().asked.size(), daemon ? 0u : 1u);
  }
  // Its answers count as the resolver's: a refresh asks again.
  EXPECT_TRUE(lookup("cached", NS_REFRESH).empty());
  EXPECT_EQ(fake().asked, (std::vector<std::string>{"cached"}));
}

// Ten days is beyond the 86400-second default positive time to live, yet the cached resolver
// answer is still returned until NS_REFRESH asks again and replaces it.
TEST_F(NameServiceTest, RefreshBypassesACachedAnswer) {
  init();
  fake().answers["mover"] = {{"127.0.0.20"}, "mover"};
  EXPECT_EQ(lookup("mover"), (std::vector<std::string>{"127.0.0.20"}));
  fake().answers["mover"] = {{"127.0.0.21"}, "mover"};
  fake().now += 10 * 86400;  // resolver answers stay until a refresh
  EXPECT_EQ(lookup("mover"), (std::vector<std::string>{"127.0.0.20"}));
  EXPECT_EQ(lookup("mover", NS_REFRESH), (std::vector<std::string>{"127.0.0.21"}));
  EXPECT_EQ(lookup("mover"), (std::vector<std::string>{"127.0.0.21"}));
  EXPECT_EQ(fake().asked.size(), 2u);
}

// With positiveTtl "0" each lookup of a known name reaches the resolver.
TEST_F(NameServiceTest, PositiveTimeToLiveBelowOneCachesNothing) {
  init([](nsInitParams &p) { p.positiveTtl = "0"; });
  fake().answers["fresh"] = {{"127.0.0.30"}, ""};
  lookup("fresh");
  lookup("fresh");
  EXPECT_EQ(fake().asked.size(), 2u);
}

TEST_F(NameServiceTest, PreferredNetworksComeFirst) {
  struct Case {
    const char *nets;
    std::vector<std::string> answer;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.0/8", {"192.168.1.5", "10.1.2.3"}, {"10.1.2.3", "192.168.1.5"}},
      {"10.0.0.0/8", {"192.168.1.5", "10.1.2.3", "10.9.9.9"}, {"10.1.2.3", "192.168.1.5", "10.9.9.9"}},
      {"172.16.0.0/12 192.168.0.0/16", {"10.0.0.1", "192.168.3.3", "172.20.0.1"},
       {"192.168.3.3", "10.0.0.1", "172.20.0.1"}},
      {"10.1.2.3/32", {"10.1.2.2", "10.1.2.3"}, {"10.1.2.3", "10.1.2.2"}},
      {"0.0.0.0/0", {"192.168.1.5", "10.1.2.3"}, {"192.168.1.5", "10.1.2.3"}},
      // One invalid item discards the whole list.
      {"10.0.0.0/8 bogus", {"192.168.1.5", "10.1.2.3"}, {"192.168.1.5", "10.1.2.3"}},
      {"10.0.0.0/33", {"192.168.1.5", "10.1.2.3"}, {"192.168.1.5", "10.1.2.3"}},
      {"10.0.0.0", {"192.168.1.5", "10.1.2.3"}, {"192.168.1.5", "10.1.2.3"}},
      {"10.0.0.0/", {"192.168.1.5", "10.1.2.3"}, {"192.168.1.5", "10.1.2.3"}},
  };
  for (const Case &c : cases) {
    vek::ns_testing::Reset();
    init([&](nsInitParams &p) { p.preferredNetworks = c.nets; });
    fake().answers["multi"] = {c.answer, "multi"};
    EXPECT_EQ(lookup("multi"), c.want) << c.nets;
  }
}

TEST_F(NameServiceTest, FamilyOrderFollowsUsabilityAndPreference) {
  // The local name has a global IPv6 address that can be bound, so both
  // families are usable once IPv6 support is on.
  fake().hostName = "dual";
  fake().answers["dual"] = {{"2001:db8::10"}, "dual"};
  fake().answers["both"] = {{"2001:db8::1", "127.0.0.1", "2001:db8::2", "127.0.0.2"}, "both"};
  struct Case {
    bool ipv6;
    const char *prefer;
    std::vector<std::string> want;
  } cases[] = {
      {false, nullptr, {"127.0.0.1", "127.0.0.2"}},
      {true, nullptr, {"127.0.0.1", "127.0.0.2", "2001:db8::1", "2001:db8::2"}},
      {true, "y", {"2001:db8::1", "2001:db8::2", "127.0.0.1", "127.0.0.2"}},
  };
  // Copies the fixture's fake environment and adds a bind that always succeeds, so the local IPv6
  // address counts as usable.
  vkEnv env = *vk_env();
  env.bind = [](int, const sockaddr *, socklen_t) { return 0; };
  ScopedVkEnv scoped(env);
  // Without IPv6 support the IPv6 answers are dropped; with it, IPv4 comes first unless preferIpv6
  // is set, and each family keeps its order.
  for (const Case &c : cases) {
    vek::ns_testing::Reset();
    ns_setIPv6Support_(c.ipv6);
    init([&](nsInitParams &p) { p.preferIpv6 = c.prefer; });
    std::string canon;
    EXPECT_EQ(lookup("both", 0, &canon), c.want) << c.ipv6 << (c.prefer ? c.prefer : "");
    EXPECT_EQ(canon, "both") << "the canonical name travels to the new head";
    EXPECT_EQ(ipv6enabled(), c.ipv6 ? 1 : 0);
  }
}

TEST_F(NameServiceTest, AddressOperations) {
  sockaddr_storage a{};
  sockaddr_storage b{};
  auto *sa = reinterpret_cast<sockaddr *>(&a);
  auto *sb = reinterpret_cast<sockaddr *>(&b);
  // No support was switched on yet in this test, so IPv6 text is rejected; ns_setIPv6Support_(1)
  // below lasts until the reset in TearDown.
  EXPECT_EQ(sockaddr_pton("::1", sa), -1) << "IPv6 text refused while IPv6 support is off";
  EXPECT_EQ(sockaddr_pton("127.0.0.1", sa), 0);
  EXPECT_EQ(sockaddr_pton("300.0.0.1", sa), -1);
  EXPECT_EQ(sockaddr_size(sa), sizeof(sockaddr_in));
  EXPECT_EQ(sockaddr_isaddrspecial(sa, SOCKADDR_LOOPBACK), 1);
  sockaddr_setport(sa, 4242);
  EXPECT_EQ(sockaddr_getport(sa), 4242);
  EXPECT_STREQ(sockaddr_ntop_address(sa), "127.0.0.1");

  ns_setIPv6Support_(1);
  ASSERT_EQ(sockaddr_pton("::1", sb), 0);
  EXPECT_EQ(sockaddr_size(sb), sizeof(sockaddr_in6));
  EXPECT_EQ(sockaddr_isaddrspecial(sb, SOCKADDR_LOOPBACK), 1);
  EXPECT_NE(sockaddr_cmpport(sa, sb), 0);
  EXPECT_NE(sockaddr_cmpaddr(sa, sb), 0);

  // Mapped forms compare equal only in the second comparison.
  sockaddr_in6 mapped{};
  ASSERT_EQ(convertToIPv4MappedIPv6(reinterpret_cast<sockaddr_in *>(sa), &mapped), 0);
  EXPECT_EQ(mapped.sin6_port, htons(4242));
  EXPECT_STREQ(sockaddr_ntop_address(reinterpret_cast<sockaddr *>(&mapped)), "::ffff:127.0.0.1");
  EXPECT_NE(sockaddr_cmpaddr(sa, reinterpret_cast<sockaddr *>(&mapped)), 0);
  EXPECT_EQ(sockaddr_cmpaddr2(sa, reinterpret_cast<sockaddr *>(&mapped)), 0);
  EXPECT_EQ(sockaddr_isaddrspecial(reinterpret_cast<sockaddr *>(&mapped), SOCKADDR_LOOPBACK), 1);
  sockaddr_in back{};
  ASSERT_EQ(convertFromIPv4MappedIPv6(&mapped, &back), 0);
  EXPECT_EQ(sockaddr_cmpaddr(sa, reinterpret_cast<sockaddr *>(&back)), 0);
  // convertFromIPv4MappedIPv6 returns -1 for an IPv6 address outside the ::ffff:0:0/96 mapped
  // range.
  EXPECT_EQ(convertFromIPv4MappedIPv6(reinterpret_cast<sockaddr_in6 *>(sb), &back), -1) << "::1 is not mapped";

  for (sockaddr *s : {sa, sb}) {
    ASSERT_EQ(sockaddr_setaddrspecial(s, SOCKADDR_ANY), 0);
    EXPECT_EQ(sockaddr_isaddrspecial(s, SOCKADDR_ANY), 1);
    EXPECT_EQ(sockaddr_isaddrspecial(s, SOCKADDR_LOOPBACK), 0);
  }
  // Only the special values used above are accepted; 3 is rejected with -1.
  EXPECT_EQ(sockaddr_setaddrspecial(sa, 3), -1);

  struct Text {
    const char *text;
    int v4;
    int v6;
  } texts[] = {{"10.0.0.1", 1, 0}, {"::1", 0, 1}, {"fe80::1", 0, 1}, {"host", 0, 0}, {"1.2.3", 0, 0}, {"", 0, 0}};
  for (const Text &t : texts) {
    EXPECT_EQ(straddr_isIPv4(t.text), t.v4) << t.text;
    EXPECT_EQ(straddr_isIPv6(t.text), t.v6) << t.text;
  }
}

TEST_F(NameServiceTest, LocalHostName) {
  write_hosts("127.0.0.1 vm-test.example.com vm-test\n");
  init([](nsInitParams &p) { p.stripDomain = "example.com"; });
  setenv("VIRTUAL_HOSTNAME", "Virtual.Node", 1);
  // The environment value is returned as given, without unification.
  EXPECT_STREQ(vk_getmyhostname2(), "Virtual.Node");
  unsetenv("VIRTUAL_HOSTNAME");
  EXPECT_STREQ(vk_getmyhostname2(), "vm-test");
  // The first answer was kept, so changing what gethostname returns has no effect and the resolver
  // was never asked.
  fake().hostName = "renamed";  // remembered: not asked again
  EXPECT_STREQ(vk_getmyhostname2(), "vm-test");
  EXPECT_TRUE(fake().asked.empty());

  vek::ns_testing::Reset();
  init();
  // After the reset the host name is looked up again; "renamed" is neither in the hosts file nor
  // known to the resolver.
  EXPECT_EQ(vk_getmyhostname2(), nullptr) << "an unresolvable local name";
}

TEST_F(NameServiceTest, LogFileIsNamedAfterTheOfficialName) {
  write_hosts("127.0.0.1 VM-Test.Example.COM\n");
  init([](nsInitParams &p) { p.stripDomain = "example.com"; });
  vk_setLogEnv(nullptr);
  _vk_openlog("/usr/bin/prog", dir_.c_str(), 0, nullptr);
  // The log file name ends with the local host's unified official name from the hosts file.
  EXPECT_EQ(std::string(vk_logFilePath()), dir_ + "/prog.log.vm-test");
  vk_resetlog_();
}

// Empty or null names, a null buffer and a zero length all give null. The result is cut to fit the
// buffer: length 5 gives "long".
TEST_F(NameServiceTest, HostNameByNameBounds) {
  write_hosts("127.0.0.8 longofficialname\n");
  init();
  char buf[8];
  EXPECT_EQ(ns_getHostNameByName_("", buf, sizeof buf), nullptr);
  EXPECT_EQ(ns_getHostNameByName_(nullptr, buf, sizeof buf), nullptr);
  EXPECT_EQ(ns_getHostNameByName_("longofficialname", nullptr, 8), nullptr);
  EXPECT_EQ(ns_getHostNameByName_("longofficialname", buf, 0), nullptr);
  ASSERT_NE(ns_getHostNameByName_("LongOfficialName", buf, 5), nullptr);
  EXPECT_STREQ(buf, "long");
  EXPECT_EQ(ns_getHostNameByName_("unknown-host", buf, sizeof buf), nullptr);
  // With the check off, the name is copied without any lookup and cut to the 8-byte buffer, 7
  // characters plus the terminator.
  ns_setIgnoreHostNameCheck_(1);
  const size_t asked = fake().asked.size();
  ASSERT_NE(ns_getHostNameByName_("Unknown-Host", buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "Unknown");
  EXPECT_EQ(fake().asked.size(), asked);
}

// With the cache disabled every matching line of the file is returned in file order, the canonical
// name comes from the first line's official name, and rewriting the file changes the next answer.
TEST_F(NameServiceTest, CacheDisabledReadsTheFileEachTime) {
  write_hosts(
      "127.0.2.1 first.site twin\n"
      "127.0.2.2 second.site twin\n");
  init([](nsInitParams &p) { p.hostCacheDisable = "Yes"; });
  std::string canon;
  EXPECT_EQ(lookup("twin", 0, &canon), (std::vector<std::string>{"127.0.2.1", "127.0.2.2"}));
  EXPECT_EQ(canon, "first.site");
  write_hosts("127.0.2.9 twin\n");
  EXPECT_EQ(lookup("twin"), (std::vector<std::string>{"127.0.2.9"}));
  fake().answers["elsewhere"] = {{"127.0.2.7"}, ""};
  lookup("elsewhere");
  lookup("elsewhere");
  EXPECT_EQ(fake().asked.size(), 2u) << "nothing is cached";
}

// The resolver's name is unified to "back" and remembered, so the second reverse lookup asks
// nothing; an address the resolver does not know gives null.
TEST_F(NameServiceTest, ReverseLookupThroughTheResolverIsUnifiedAndRemembered) {
  init([](nsInitParams &p) { p.stripDomain = "example.com"; });
  fake().reverse["127.0.3.3"] = "Back.Example.COM";
  sockaddr_storage ss{};
  ASSERT_EQ(sockaddr_pton("127.0.3.3", reinterpret_cast<sockaddr *>(&ss)), 0);
  for (int i = 0; i < 2; ++i) {
    addrinfo *ai = ns_getAddrinfoBySockaddr_(reinterpret_cast<sockaddr *>(&ss));
    ASSERT_NE(ai, nullptr);
    EXPECT_STREQ(ai->ai_canonname, "back");
    EXPECT_STREQ(sockaddr_ntop_address(ai->ai_addr), "127.0.3.3");
    ns_freeaddrinfo(ai);
  }
  EXPECT_EQ(fake().asked, (std::vector<std::string>{"addr:127.0.3.3"}));
  ASSERT_EQ(sockaddr_pton("127.0.3.4", reinterpret_cast<sockaddr *>(&ss)), 0);
  EXPECT_EQ(ns_getAddrinfoBySockaddr_(reinterpret_cast<sockaddr *>(&ss)), nullptr);
}

TEST_F(NameServiceTest, ResolverChildGuardsAgainstAHangingResolver) {
  init();
  fake().answers["known"] = {{"127.0.4.1"}, "known"};
  ns_setLookupTimeout_(3000);
  // The child says yes or no; only a yes is resolved here.
  EXPECT_EQ(lookup("known"), (std::vector<std::string>{"127.0.4.1"}));
  EXPECT_TRUE(lookup("nobody").empty());
  EXPECT_EQ(ns_getLastEAI_(), EAI_NONAME);
  // The child's own questions happen in another process and are not recorded here; this process
  // asked only for the name the child confirmed.
  EXPECT_EQ(fake().asked, (std::vector<std::string>{"known"}));

  // A resolver that hangs in the child: the name is unknown after the
  // time-out and this process never asks its own resolver.
  ns_setLookupTimeout_(-1);
  fake().hangInChild = true;
  ns_setLookupTimeout_(200);
  fake().asked.clear();
  EXPECT_TRUE(lookup("slowhost").empty());
  // After the 200 ms time-out the last error is -2, and this process never asked its own resolver.
  EXPECT_EQ(ns_getLastEAI_(), -2);
  EXPECT_TRUE(fake().asked.empty());
  EXPECT_TRUE(logged("getAi: failed to resolve host <slowhost>: communication  timeout"));
  // The next lookup starts a fresh child (which hangs as well).
  messages().clear();
  EXPECT_TRUE(lookup("slowhost2").empty());
  EXPECT_TRUE(logged("getAi: failed to resolve host <slowhost2>: communication  timeout"));
  ns_setLookupTimeout_(-1);
}

// Each line of share/reghostscache holds a name, an address and optional further fields; a line
// with one field is skipped.
TEST_F(NameServiceTest, RegisteredHostsFileIsFollowedByModificationTime) {
  fs::create_directory(dir_ + "/share");
  const std::string file = dir_ + "/share/reghostscache";
  std::ofstream(file) << "floater 127.0.5.1 extra\nshort\n";
  const std::string share = dir_ + "/share";
  init([&](nsInitParams &p) {
    p.regFloatHosts = "y";
    p.shareDir = share.c_str();
  });
  EXPECT_EQ(lookup("floater"), (std::vector<std::string>{"127.0.5.1"}));
  EXPECT_TRUE(lookup("short").empty()) << "a line with one field is skipped";
  std::ofstream(file) << "floater 127.0.5.2\n";
  // The modification time is pushed 5 s forward so the rewrite is seen as a change even when it
  // lands in the same second as the first write.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_EQ(lookup("floater"), (std::vector<std::string>{"127.0.5.2"}));
  EXPECT_EQ(std::count(fake().asked.begin(), fake().asked.end(), std::string("floater")), 0);
}

// A second ns_init_ returns 0 but leaves the first settings in place: the cache stays on and the
// negative answer is still cached.
TEST_F(NameServiceTest, InitialisationRunsOnce) {
  write_hosts("127.0.0.50 once\n");
  init();
  nsInitParams other{};
  other.hostCacheDisable = "y";
  other.negativeTtl = "0";
  EXPECT_EQ(ns_init_(&other), 0);
  lookup("ghost");
  lookup("ghost");
  EXPECT_EQ(fake().asked.size(), 1u) << "the second initialisation changed nothing";
  EXPECT_EQ(lookup("once"), (std::vector<std::string>{"127.0.0.50"}));
  EXPECT_EQ(ns_getAddrinfoByName_(""), nullptr);
  EXPECT_EQ(ns_getAddrinfoByName_(nullptr), nullptr);
}

}  // namespace
