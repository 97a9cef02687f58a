// Runs the word and quoted-value scanners over arbitrary text until they
// stop, checking that the cursor always moves forward within the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/runtime/mbtext.h"
#include "base/runtime/word_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first three bytes choose the open and close characters of the quoted-value scanner and, by
  // the low bit, Shift JIS input.
  if (size < 3) return 0;
  const char open = static_cast<char>(data[0]);
  const char close = static_cast<char>(data[1]);
  vk_setShiftJisInput(data[2] & 1);
  std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
  // Ends the text at its first NUL so copy.size() is where the scanners stop.
  text.resize(std::strlen(text.c_str()));

  std::string copy = text;
  char *cursor = copy.data();
  const char *last = cursor;
  while (getNextValueQ_(&cursor, open, close) != nullptr) {
    // A cursor that moves back or past the terminator stops the run.
    if (cursor < last || cursor > copy.data() + copy.size()) std::abort();
    last = cursor;
  }

  for (int form = 0; form < 3; ++form) {
    // Each form scans a fresh copy of the text.
    std::string c2 = text;
    char *cur = c2.data();
    char small[7];
    for (;;) {
      char *w = form == 0   ? getNextWord_(&cur)
                : form == 1 ? getNextWord2_(&cur)
                            : getNextWord2_r(&cur, small, sizeof small);
      if (w == nullptr) break;
      if (*w == '\0' || std::strlen(w) > 4095) std::abort();
      if (cur > c2.data() + c2.size()) std::abort();
    }
  }
  char *names[] = {copy.data(), nullptr};
  if (namestofilter_(names) == nullptr) std::abort();
  // Puts the input mode back for the next run.
  vk_setShiftJisInput(0);
  return 0;
}
