// Reads arbitrary text as the cluster's hosts file, into the cache and
// directly, and looks a few names up. The system resolver is replaced by one
// that knows nothing, so no input reaches the network. Every answer must
// carry addresses the file could hold.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/runtime/name_service.h"
#include "base/runtime/name_service_testing.h"
#include "base/runtime/vk_env_testing.h"

namespace {

std::string &scratch() {
  static std::string dir;
  if (dir.empty()) {
    char pattern[] = "/tmp/hostsfuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    std::atexit([] {
      unlink((dir + "/hosts").c_str());
      rmdir(dir.c_str());
    });
  }
  return dir;
}

void check(addrinfo *ai) {
  for (addrinfo *p = ai; p != nullptr; p = p->ai_next) {
    if (p->ai_addr == nullptr || sockaddr_size(p->ai_addr) == 0) std::abort();
  }
  ns_freeaddrinfo(ai);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static vkEnv env = [] {
    vkEnv e = *vk_defaultEnv();
    e.getaddrinfo = [](const char *, const char *, const addrinfo *, addrinfo **) { return EAI_NONAME; };
    e.getnameinfo = [](const sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t, int) {
      return EAI_NONAME;
    };
    return e;
  }();
  vk_setEnv(&env);
  const std::string path = scratch() + "/hosts";
  FILE *fp = std::fopen(path.c_str(), "w");
  if (fp == nullptr) return 0;
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);

  static const char *const names[] = {"node5", "rackc", "hosta", "a.b", "x", "node[1-2]"};
  for (const char *disable : {static_cast<const char *>(nullptr), "y"}) {
    vek::ns_testing::Reset();
    ns_setIPv6Support_(size > 0 && (data[0] & 1));
    nsInitParams p{};
    p.hostsDir = scratch().c_str();
    p.hostCacheDisable = disable;
    p.stripDomain = "example.com";
    ns_init_(&p);
    for (const char *name : names) check(ns_getAddrinfoByName_(name));
    // The first word of the input as a name, too.
    std::string first(reinterpret_cast<const char *>(data), size);
    first = first.substr(0, first.find_first_of(" \t\n#"));
    if (!first.empty() && first.size() < 200 && first.find('\0') == std::string::npos) {
      check(ns_getAddrinfoByName_(first.c_str()));
    }
  }
  vek::ns_testing::Reset();
  vk_setEnv(nullptr);
  return 0;
}
