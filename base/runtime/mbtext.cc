#include "base/runtime/mbtext.h"

namespace {

// Off unless the configuration asks for Shift-JIS input.
bool g_shiftJis = false;

bool sjis_lead(unsigned char c) {
  return (c >= 0x81 && c <= 0x9f) || (c >= 0xe0 && c <= 0xfc);
}

// Length of the character at p: 2 for a complete double-byte character.
int char_len(const char *p) {
  if (g_shiftJis && sjis_lead(static_cast<unsigned char>(p[0])) && p[1] != '\0') {
    return 2;
  }
  return 1;
}

}  // namespace

extern "C" {

void vk_setShiftJisInput(int on) { g_shiftJis = on != 0; }
int vk_shiftJisInput(void) { return g_shiftJis ? 1 : 0; }

char *vk_mbschr(const char *s, char c) {
  if (s == nullptr) return nullptr;
  for (const char *p = s; *p != '\0'; p += char_len(p)) {
    if (*p == c) return const_cast<char *>(p);
  }
  return nullptr;
}

char *vk_mbsrchr(const char *s, char c) {
  if (s == nullptr) return nullptr;
  const char *last = nullptr;
  for (const char *p = s; *p != '\0'; p += char_len(p)) {
    if (*p == c) last = p;
  }
  return const_cast<char *>(last);
}

}  // extern "C"
