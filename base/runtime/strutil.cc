/*
 * Bounded string append and copy, strict decimal parsing with range checks, and character tests
 * for C callers; each function stands alone and keeps no state between calls.
 */
#include "base/runtime/strutil.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {

int vk_strcat(char *dest, int destSize, const char *src) {
  if (dest == nullptr || src == nullptr || destSize <= 0) return -1;
  // Bounded length: dest need not be terminated within destSize.
  // A dest already as long as its buffer is left alone: there is nowhere to
  // put even the terminator, and reading further would overrun it.
  size_t cur = strnlen(dest, static_cast<size_t>(destSize));
  if (cur >= static_cast<size_t>(destSize)) return -1;
  size_t room = static_cast<size_t>(destSize) - cur - 1;
  size_t n = std::strlen(src);
  if (n <= room) {
    std::memcpy(dest + cur, src, n + 1);
    return 0;
  }
  std::memcpy(dest + cur, src, room);
  // Fills what room is left and terminates at the last byte: "ab" + "cd" with destSize 4 gives
  // "abc".
  dest[destSize - 1] = '\0';
  return -1;
}

char *putstr_(const char *s) {
  const char *from = s != nullptr ? s : "";
  size_t n = std::strlen(from) + 1;
  char *p = static_cast<char *>(std::malloc(n));
  if (p == nullptr) return nullptr;
  std::memcpy(p, from, n);
  return p;
}

int vk_parseLong(const char *s, long *value) {
  if (s == nullptr || *s == '\0' || value == nullptr) return 0;
  char *end = nullptr;
  const int saved = errno;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  // Rejects overflow, text with no digits and trailing characters; errno is put back so callers
  // never see this call's ERANGE.
  const bool ok = errno != ERANGE && end != s && *end == '\0';
  errno = saved;
  if (!ok) return 0;
  *value = v;
  return 1;
}

int isint_(const char *s) {
  long v = 0;
  // Accepts -2147483646 up to 2147483647, so -2147483647 and INT_MIN are refused even though an
  // int holds them.
  return vk_parseLong(s, &v) && v >= -2147483646L && v <= 2147483647L ? 1 : 0;
}

int isdigitstr_(const char *s) {
  if (s == nullptr || *s == '\0') return 0;
  for (; *s != '\0'; ++s) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) return 0;
  }
  return 1;
}

int my_atoi(const char *s, int upper, int lower) {
  if (!isint_(s)) return INT_MAX;
  long v = std::strtol(s, nullptr, 10);
  // Both bounds are excluded and INT_MAX doubles as the failure value, e.g. my_atoi("10", 10, 0)
  // returns INT_MAX.
  if (v <= lower || v >= upper) return INT_MAX;
  return static_cast<int>(v);
}

int vk_isWhite(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int vk_equalsNoCase(const char *s, const char *want) {
  return s != nullptr && strcasecmp(s, want) == 0;
}

}  // extern "C"
