// Interim bodies of the runtime seam used by the configuration code.
//
// The base runtime (text readers, library logging, log classes, name
// service) is built separately. Until it is part of this build, these
// bodies provide the behaviour the configuration readers depend on, kept
// deliberately small: logical lines with comments, double quotes and
// backslash continuation; words; double-quoted values; logging to standard
// error once a log was opened there. When the runtime lands, each body here
// becomes a one-line call into it.
#include "base/protocol/confenv_runtime.h"

#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/runtime/vkerrno.h"

namespace {

constexpr int kBadSyntax = 68;

// Logging state: the log goes to standard error once opened there.
bool logToStderr = false;
std::string logIdent;
unsigned int logClassWord = 0;

bool is_white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads one logical line with getc-like next(); see next_file_line.
template <typename Next>
bool read_logical_line(Next next, int *lineNum, std::string &out, bool &sawNewline) {
  out.clear();
  bool inQuotes = false;
  bool any = false;
  sawNewline = false;
  for (;;) {
    int c = next();
    if (c == EOF) break;
    any = true;
    if (c == '\n') {
      ++*lineNum;
      sawNewline = true;
      break;
    }
    if (c == '"') {
      inQuotes = !inQuotes;
    } else if (c == '#' && !inQuotes) {
      while ((c = next()) != EOF && c != '\n') {
      }
      if (c == '\n') {
        ++*lineNum;
        sawNewline = true;
      }
      break;
    } else if (c == '\\') {
      const int d = next();
      if (d == EOF) break;
      if (d == '\n') {
        ++*lineNum;
        out.push_back(' ');
        continue;
      }
      if (is_white(d)) {
        out.push_back(' ');
        continue;
      }
      out.push_back('\\');
      out.push_back(static_cast<char>(d));
      continue;
    }
    out.push_back(is_white(c) ? ' ' : static_cast<char>(c));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return any;
}

std::string lineBuffer;

template <typename Next>
char *next_nonblank_line(Next next, int *lineNum, bool countLastLine) {
  for (;;) {
    bool sawNewline = false;
    if (!read_logical_line(next, lineNum, lineBuffer, sawNewline)) return nullptr;
    if (!sawNewline && countLastLine && !lineBuffer.empty()) ++*lineNum;
    if (!lineBuffer.empty()) return lineBuffer.data();
    if (!sawNewline) return nullptr;
  }
}

}  // namespace

namespace confenv_rt {

char *next_word(char **cursor) {
  static char word[4096];
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  char *p = *cursor;
  while (*p != '\0' && is_white(static_cast<unsigned char>(*p))) ++p;
  size_t n = 0;
  while (*p != '\0' && !is_white(static_cast<unsigned char>(*p)) && n < sizeof word - 1) {
    word[n++] = *p++;
  }
  word[n] = '\0';
  *cursor = p;
  return n > 0 ? word : nullptr;
}

char *next_value_quoted(char **cursor, char open, char close) {
  static std::string value;
  vkerrno = 0;
  char *w = next_word(cursor);
  if (w == nullptr) return nullptr;
  if (w[0] != open) return w;
  value.assign(w + 1);
  if (value.empty()) {
    w = next_word(cursor);
    if (w == nullptr) {
      vkerrno = kBadSyntax;
      return nullptr;
    }
    value.assign(w);
  }
  for (;;) {
    const size_t at = value.find(close);
    if (at != std::string::npos) {
      if (at + 1 != value.size()) {
        vkerrno = kBadSyntax;
        return nullptr;
      }
      value.resize(at);
      return value.data();
    }
    w = next_word(cursor);
    if (w == nullptr) {
      vkerrno = kBadSyntax;
      return nullptr;
    }
    if (w[0] == close && w[1] == '\0') return value.data();
    value.push_back(' ');
    value.append(w);
  }
}

char *next_file_line(FILE *fp, int *lineNum) {
  vkerrno = 0;
  return next_nonblank_line([fp] { return std::getc(fp); }, lineNum, true);
}

char *next_buffer_line(char **cursor, int *lineNum) {
  vkerrno = 0;
  return next_nonblank_line(
      [cursor]() -> int {
        if (**cursor == '\0') return EOF;
        return static_cast<unsigned char>(*(*cursor)++);
      },
      lineNum, false);
}

void log(int level, const char *format, ...) {
  if (!logToStderr) return;
  (void)level;
  va_list ap;
  va_start(ap, format);
  std::fprintf(stderr, "%s: ", logIdent.c_str());
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

void open_log(const char *ident, const char *logDir, bool toStderr, const char *) {
  logIdent = ident != nullptr ? ident : "";
  logToStderr = toStderr || logDir == nullptr;
}

void set_log_class(const char *classList, const char *) {
  logClassWord = 0;
  if (classList != nullptr && std::strstr(classList, "LC_TRACE") != nullptr) {
    logClassWord |= kTraceClass;
  }
}

unsigned int log_class() { return logClassWord; }

void set_shift_jis(int) {}

void init_name_service_data() {}

void sleep_seconds(int seconds) { ::sleep(static_cast<unsigned>(seconds)); }

}  // namespace confenv_rt
