/*
 * Reads logical lines of configuration text from a stream or from a string in memory, and both
 * sources go through the same scan_line template. The stream readers use two global buffers, one
 * for the folded line and one for the raw text; the memory readers use a third. Each call releases
 * its family's buffers before scanning, so a previously returned line becomes invalid.
 * getNextLine_ calls getNextLineC_, which calls getNextLineD_, which calls getNextLineD2_; the C
 * variants loop until they get a non-empty line or null.
 */
#include "base/runtime/line_reader.h"

#include <cstdlib>
#include <cstring>

#include "base/runtime/strutil.h"
#include "base/runtime/vkerrno.h"

namespace {

// A buffer starts at 4352 bytes and grows by 512 bytes each time it fills.
constexpr size_t kInitialSize = 4352;
constexpr size_t kGrowStep = 512;

// A growable line buffer. The invariant len < cap holds after every append,
// so the terminator always fits.
struct LineBuf {
  char *data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  bool zeroGrowth = true;  // zero the bytes added on growth

  // The stream readers ask for zeroed memory and the memory reader does not; later growth follows
  // the same choice.
  bool alloc(bool zeroed) {
    data = static_cast<char *>(zeroed ? std::calloc(kInitialSize, 1)
                                      : std::malloc(kInitialSize));
    len = 0;
    cap = data != nullptr ? kInitialSize : 0;
    zeroGrowth = zeroed;
    return data != nullptr;
  }
  void release() {
    std::free(data);
    data = nullptr;
    len = cap = 0;
  }
  // Appends c; false when the buffer could not be enlarged.
  bool put(char c) {
    // Growth happens while one byte is still free, keeping room for the terminator. For example,
    // with cap 4352 and len 4351, the buffer grows to 4864 before the character is written.
    if (cap - len <= 1) {
      char *n = static_cast<char *>(std::realloc(data, cap + kGrowStep));
      if (n == nullptr) return false;
      if (zeroGrowth) std::memset(n + cap, 0, kGrowStep);
      data = n;
      cap += kGrowStep;
    }
    data[len++] = c;
    return true;
  }
  void terminate() { data[len] = '\0'; }
  // Only ' ' needs removing, because scan_line writes every white-space character into the line as
  // a blank.
  void trim_blanks() {
    while (len > 0 && data[len - 1] == ' ') --len;
  }
};

// Source of characters: a stream or a memory cursor.
struct StreamSource {
  FILE *fp;
  int next() { return getc(fp); }
};
struct MemSource {
  char **cursor;
  int next() { return getbufc(cursor); }
};

enum class End { kNewline, kEof, kFull };

// The logical-line scanner shared by both reader families. raw may be null.
// Returns how the line ended.
template <typename Source>
End scan_line(Source src, int *lineNum, int confFormat, LineBuf &line,
              LineBuf *raw) {
  bool inQuotes = false;
  auto count_line = [lineNum] {
    if (lineNum != nullptr) ++*lineNum;
  };
  for (;;) {
    int c = src.next();
    // End of input in the middle of a line returns kEof and leaves the text gathered so far for
    // the caller.
    if (c == EOF) return End::kEof;
    if (c == '\n') {
      count_line();
      return End::kNewline;
    }
    bool keepBackslash = false;
    if (confFormat && c == '\\') {
      // The character after a backslash is always consumed here, so a backslash before '"' or '#'
      // makes that character ordinary. A backslash at end of input is dropped.
      int n = src.next();
      if (n == EOF) return End::kEof;
      if (n == '\n') {
        count_line();  // continuation: the newline becomes a blank
      } else if (!vk_isWhite(n)) {
        keepBackslash = true;
      }
      c = n;
    } else if (c == '"') {
      inQuotes = !inQuotes;
    } else if (confFormat && c == '#' && !inQuotes) {
      // The rest of the physical line is discarded, and a backslash inside a comment does not
      // continue the line.
      for (;;) {
        int d = src.next();
        if (d == EOF) return End::kEof;
        if (d == '\n') {
          count_line();
          return End::kNewline;
        }
      }
    }
    if (keepBackslash) {
      if (!line.put('\\')) return End::kFull;
      if (raw != nullptr && !raw->put('\\')) return End::kFull;
    }
    // The line receives the folded blank, while the raw copy keeps the original character,
    // including a continuation's newline.
    if (!line.put(vk_isWhite(c) ? ' ' : static_cast<char>(c))) return End::kFull;
    if (raw != nullptr && !raw->put(static_cast<char>(c))) return End::kFull;
  }
}

// Buffers of the stream readers, released at the start of every call and
// when end of file is reported.
LineBuf g_fileLine;
LineBuf g_fileRaw;
// Buffer of the memory-text readers, kept until the next call.
LineBuf g_bufLine;

}  // namespace

extern "C" {

int getbufc(char **cursor) {
  // At the NUL the cursor is not advanced, so every later call also returns -1.
  if (cursor == nullptr || *cursor == nullptr || **cursor == '\0') return -1;
  auto c = static_cast<unsigned char>(**cursor);
  ++*cursor;
  return c;
}

char *getNextLineD2_(FILE *fp, int *lineNum, int confFormat, char **rawLine,
                     int wantRaw) {
  vkerrno = VKE_NO_ERR;
  // Released first, so even a call that fails invalidates the line returned by the previous call.
  g_fileLine.release();
  g_fileRaw.release();
  if (wantRaw && rawLine != nullptr) *rawLine = nullptr;
  if (fp == nullptr) return nullptr;
  if (!g_fileLine.alloc(true) || !g_fileRaw.alloc(true)) {
    g_fileLine.release();
    g_fileRaw.release();
    vkerrno = VKE_MALLOC;
    return nullptr;
  }
  End end = scan_line(StreamSource{fp}, lineNum, confFormat, g_fileLine,
                      &g_fileRaw);
  g_fileLine.trim_blanks();
  g_fileLine.terminate();
  g_fileRaw.terminate();
  // At end of input an empty line means there are no more lines, and this includes a line that
  // held only blanks before trimming. Otherwise the unterminated last line is returned and
  // counted.
  if (end == End::kEof) {
    if (g_fileLine.len == 0) {
      g_fileLine.release();
      g_fileRaw.release();
      return nullptr;
    }
    if (lineNum != nullptr) ++*lineNum;
  }
  if (wantRaw && rawLine != nullptr) *rawLine = g_fileRaw.data;
  return g_fileLine.data;
}

char *getNextLineD_(FILE *fp, int *lineNum, int confFormat) {
  return getNextLineD2_(fp, lineNum, confFormat, nullptr, 0);
}

char *getNextLineC_(FILE *fp, int *lineNum, int confFormat) {
  for (;;) {
    char *line = getNextLineD_(fp, lineNum, confFormat);
    // getNextLineD_ has already trimmed, so a line of blanks comes back empty and is skipped here.
    if (line == nullptr || line[0] != '\0') return line;
  }
}

char *getNextLine_(FILE *fp, int confFormat) {
  // A single counter is shared by every call, whatever stream is being read.
  static int privateLineNum;
  return getNextLineC_(fp, &privateLineNum, confFormat);
}

char *getBufNextLineD_(char **cursor, int *lineNum, int confFormat) {
  vkerrno = VKE_NO_ERR;
  g_bufLine.release();
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  if (!g_bufLine.alloc(false)) {
    vkerrno = VKE_MALLOC;
    return nullptr;
  }
  End end = scan_line(MemSource{cursor}, lineNum, confFormat, g_bufLine,
                      nullptr);
  g_bufLine.trim_blanks();
  g_bufLine.terminate();
  // Unlike the stream reader, a last line without a newline does not advance *lineNum.
  if (end == End::kEof && g_bufLine.len == 0) return nullptr;
  return g_bufLine.data;
}

char *getBufNextLineC_(char **cursor, int *lineNum, int confFormat) {
  for (;;) {
    char *line = getBufNextLineD_(cursor, lineNum, confFormat);
    if (line == nullptr || line[0] != '\0') return line;
  }
}

}  // extern "C"
