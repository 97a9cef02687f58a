// Feeds arbitrary text to both line reader families and checks that they
// agree: the stream and memory readers must cut the same logical lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/runtime/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int confFormat = data[0] & 1;
  const bool skipBlank = (data[0] & 2) != 0;
  // The memory reader stops at a NUL; give both readers the same text.
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text.resize(std::strlen(text.c_str()));

  std::vector<std::string> fromBuffer;
  std::string copy = text;
  char *cursor = copy.data();
  int bufLines = 0;
  while (char *l = skipBlank ? getBufNextLineC_(&cursor, &bufLines, confFormat)
                             : getBufNextLineD_(&cursor, &bufLines, confFormat)) {
    fromBuffer.emplace_back(l);
  }

  std::vector<std::string> fromStream;
  int fileLines = 0;
  if (!text.empty()) {
    FILE *fp = fmemopen(text.data(), text.size(), "r");
    if (fp == nullptr) return 0;
    for (;;) {
      char *raw = nullptr;
      char *l = skipBlank ? getNextLineC_(fp, &fileLines, confFormat)
                          : getNextLineD2_(fp, &fileLines, confFormat, &raw, 1);
      if (l == nullptr) break;
      if (!skipBlank && raw == nullptr) std::abort();
      // Lines never end in a blank and hold no other white space.
      size_t n = std::strlen(l);
      if (n > 0 && l[n - 1] == ' ') std::abort();
      if (std::strpbrk(l, "\t\n\r\v\f") != nullptr) std::abort();
      fromStream.emplace_back(l);
    }
    std::fclose(fp);
  }
  if (fromStream != fromBuffer) std::abort();
  // The stream counter also counts an unterminated last line.
  if (fileLines < bufLines || fileLines > bufLines + 1) std::abort();
  return 0;
}
