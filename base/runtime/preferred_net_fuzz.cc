// Parses arbitrary text as the preferred network list and orders a fixed
// answer by it. The order may change; the set of addresses must not.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/runtime/name_service.h"
#include "base/runtime/name_service_testing.h"
#include "base/runtime/vk_env_testing.h"

namespace {

// The four IPv4 addresses the fake resolver gives for every name; the lookup result must hold
// exactly these.
const char *const kAnswer[] = {"192.168.1.5", "10.1.2.3", "172.16.9.9", "10.200.0.1"};

int answer(const char *, const char *, const addrinfo *, addrinfo **res) {
  addrinfo *head = nullptr;
  // Counting down and prepending leaves the list in kAnswer order, starting with 192.168.1.5.
  for (int i = 3; i >= 0; --i) {
    // Element and address share one zeroed block, the sockaddr_in right after the addrinfo, so
    // release frees each with one free.
    auto *ai = static_cast<addrinfo *>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
    auto *sin = reinterpret_cast<sockaddr_in *>(ai + 1);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, kAnswer[i], &sin->sin_addr);
    ai->ai_family = AF_INET;
    ai->ai_addr = reinterpret_cast<sockaddr *>(sin);
    ai->ai_addrlen = sizeof *sin;
    ai->ai_next = head;
    head = ai;
  }
  *res = head;
  return 0;
}

void release(addrinfo *ai) {
  while (ai != nullptr) {
    addrinfo *next = ai->ai_next;
    std::free(ai);
    ai = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Built once: the default environment with only getaddrinfo and freeaddrinfo replaced.
  static vkEnv env = [] {
    vkEnv e = *vk_defaultEnv();
    e.getaddrinfo = answer;
    e.freeaddrinfo = release;
    return e;
  }();
  vk_setEnv(&env);
  std::string text(reinterpret_cast<const char *>(data), size);
  // Cuts the input at its first NUL byte, the text that the C-string calls below would see.
  text.resize(std::strlen(text.c_str()));
  vek::ns_testing::Reset();
  nsInitParams p{};
  p.preferredNetworks = text.c_str();
  ns_init_(&p);
  if (ns_setPreferredNetworks_(text.c_str()) != 0) std::abort();
  addrinfo *ai = ns_getAddrinfoByName_("multi");
  std::vector<std::string> got;
  for (addrinfo *q = ai; q != nullptr; q = q->ai_next) got.emplace_back(sockaddr_ntop_address(q->ai_addr));
  ns_freeaddrinfo(ai);
  std::vector<std::string> want(std::begin(kAnswer), std::end(kAnswer));
  // Sorting both sides compares the sets, so any reordering by preferred networks passes.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  if (got != want) std::abort();
  vek::ns_testing::Reset();
  vk_setEnv(nullptr);
  return 0;
}
