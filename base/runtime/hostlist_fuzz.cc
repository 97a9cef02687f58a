// Validates and expands arbitrary host names. Whenever the validator accepts
// a single-list name, the expander must produce exactly that many names.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/runtime/hostlist.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/word_scanner.h"

namespace {
constexpr int kLimit = 4096;  // keeps one input's expansion small

void free_names(char **names, int n) {
  for (int i = 0; i < n; ++i) std::free(names[i]);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(std::strlen(text.c_str()));

  int detail = 0;
  int n = checkHostPattern_ext(text.c_str(), &detail);
  if (n < 0 && (detail < 341 || detail > 349)) std::abort();

  int count = 0;
  char **names = expandCondensedHosts_ext(text.c_str(), &count, kLimit, &detail);
  if (names != nullptr) {
    if (n >= 0 && count != n) std::abort();
    free_names(names, count);
  } else if (n >= 0 && n <= kLimit && vkerrno != VKE_TOO_MANY_HOSTS) {
    std::abort();  // a valid single-list name failed to expand
  }
  if (n >= 0 && n <= kLimit) {
    int m = 0;
    char **step = expandCondensedHostName(text.c_str(), &m, data[0] & 1);
    if (step != nullptr) {
      free_names(step, m);
      std::free(step);
    }
  }

  // The same text as a list of names, one per line, when it stays small.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    parts.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  long long total = 0;
  for (const std::string &p : parts) {
    // expandHostlist drops blanks inside brackets: look at the same word.
    std::string word = p;
    if (p.find('[') != std::string::npos) {
      std::string in = p;
      char *cur = in.data();
      if (getNextWord2_r(&cur, word.data(), word.size() + 1) == nullptr) continue;
      word.resize(std::strlen(word.c_str()));
    }
    int c = 0;
    char **e = expandCondensedHosts_ext(word.c_str(), &c, kLimit, &detail);
    if (e == nullptr && vkerrno == VKE_TOO_MANY_HOSTS) return 0;
    if (e != nullptr) free_names(e, c);
    total += c;
  }
  if (total > kLimit) return 0;
  std::vector<char *> argv;
  for (std::string &p : parts) argv.push_back(p.data());
  char **out = nullptr;
  int bad = -1;
  int got = expandHostlist(argv.data(), static_cast<int>(argv.size()), &out,
                           &bad, &detail);
  if (got >= 0) {
    free_names(out, got);
    std::free(out);
  } else if (bad < 0 || bad >= static_cast<int>(argv.size()) || out != nullptr) {
    std::abort();
  }
  return 0;
}
