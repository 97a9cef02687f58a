#include "base/runtime/word_scanner.h"

#include <cstdlib>
#include <cstring>

#include "base/runtime/mbtext.h"
#include "base/runtime/strutil.h"
#include "base/runtime/vkerrno.h"

namespace {

constexpr size_t kWordSize = 4096;
constexpr size_t kValueSize = 512;

// Copies the next word into buf; brackets makes '[' ... ']' a section in
// which white space is dropped instead of ending the word.
char *next_word(char **line, char *buf, size_t bufSize, bool brackets) {
  if (line == nullptr || *line == nullptr || buf == nullptr || bufSize == 0) {
    return nullptr;
  }
  char *p = *line;
  while (vk_isWhite(*p)) ++p;
  size_t n = 0;
  bool inBracket = false;
  while (*p != '\0' && n < bufSize - 1) {
    if (vk_isWhite(*p)) {
      if (!inBracket) break;
      ++p;
      continue;
    }
    if (brackets) {
      if (*p == '[') inBracket = true;
      else if (*p == ']') inBracket = false;
    }
    buf[n++] = *p++;
  }
  buf[n] = '\0';
  *line = p;
  return n > 0 ? buf : nullptr;
}

// Result buffer of getNextValueQ_, replaced on each call.
char *g_value = nullptr;
// Result of namestofilter_, replaced on each call.
char *g_filter = nullptr;

// Owns the working buffer of getNextValueQ_ for the length of one call.
struct FreeOnExit {
  char *p;
  ~FreeOnExit() { std::free(p); }
};

bool ends_value(char c) { return c == '\0' || vk_isWhite(c); }

}  // namespace

extern "C" {

char *getNextWord_r(char **line, char *buf, size_t bufSize) {
  return next_word(line, buf, bufSize, false);
}

char *getNextWord_(char **line) {
  static char word[kWordSize];
  return next_word(line, word, sizeof word, false);
}

char *getNextWord2_r(char **line, char *buf, size_t bufSize) {
  return next_word(line, buf, bufSize, true);
}

char *getNextWord2_(char **line) {
  static char word[kWordSize];
  return next_word(line, word, sizeof word, true);
}

char *getNextValueQ_(char **line, char open, char close) {
  if (line == nullptr || *line == nullptr || **line == '\0') return nullptr;
  vkerrno = VKE_NO_ERR;
  std::free(g_value);
  g_value = nullptr;

  size_t wsize = std::strlen(*line) + kValueSize;
  FreeOnExit work{static_cast<char *>(std::malloc(wsize))};
  if (work.p == nullptr) {
    vkerrno = VKE_NO_MEM;
    return nullptr;
  }
  char *word = getNextWord_r(line, work.p, wsize);
  if (word == nullptr) return nullptr;

  auto syntax_error = [] {
    std::free(g_value);
    g_value = nullptr;
    vkerrno = VKE_CONF_SYNTAX;
    return static_cast<char *>(nullptr);
  };

  // The next word may reuse the working buffer, so decide this first.
  const bool opened = word[0] == open;
  const char *start = word;
  if (opened) {
    start = word + 1;
    if (*start == '\0') {
      start = getNextWord_r(line, work.p, wsize);
      if (start == nullptr) return syntax_error();
    }
  }
  size_t len = std::strlen(start);
  size_t cap = len >= kValueSize ? 2 * len : kValueSize;
  g_value = static_cast<char *>(std::malloc(cap));
  if (g_value == nullptr) {
    vkerrno = VKE_MALLOC;
    return nullptr;
  }
  std::memcpy(g_value, start, len + 1);
  if (!opened) return g_value;

  if (char *c = vk_mbschr(g_value, close); c != nullptr) {
    if (!ends_value(c[1])) return syntax_error();
    *c = '\0';
    return g_value;
  }
  for (;;) {
    char *next = getNextWord_r(line, work.p, wsize);
    if (next == nullptr) return syntax_error();
    if (next[0] == close && next[1] == '\0') return g_value;
    size_t wlen = std::strlen(next);
    if (len + wlen + 2 > cap) {
      size_t ncap = cap + wlen + kValueSize;
      char *n = static_cast<char *>(std::realloc(g_value, ncap));
      if (n == nullptr) {
        std::free(g_value);
        g_value = nullptr;
        vkerrno = VKE_MALLOC;
        return nullptr;
      }
      g_value = n;
      cap = ncap;
    }
    g_value[len++] = ' ';
    char *added = g_value + len;
    std::memcpy(added, next, wlen + 1);
    len += wlen;
    // The value held no close before this word, so the last close of the
    // value is the last one of the word (which starts on a character
    // boundary, after the blank). Searching only the word keeps a long list
    // of words linear.
    if (char *c = vk_mbsrchr(added, close); c != nullptr) {
      if (!ends_value(c[1])) return syntax_error();
      *c = '\0';
      return g_value;
    }
  }
}

char *namestofilter_(char **names) {
  std::free(g_filter);
  g_filter = nullptr;
  size_t total = 1;
  for (char **p = names; p != nullptr && *p != nullptr; ++p) {
    total += std::strlen(*p) + 1;
  }
  g_filter = static_cast<char *>(std::malloc(total));
  if (g_filter == nullptr) {
    vkerrno = VKE_MALLOC;
    return nullptr;
  }
  size_t n = 0;
  for (char **p = names; p != nullptr && *p != nullptr; ++p) {
    size_t l = std::strlen(*p);
    std::memcpy(g_filter + n, *p, l);
    n += l;
    g_filter[n++] = ':';
  }
  g_filter[n] = '\0';
  return g_filter;
}

}  // extern "C"
