// The runtime services used by the configuration code, in one place.
#include "base/protocol/confenv_runtime.h"

#include <unistd.h>

#include <cstdarg>

#include "base/runtime/line_reader.h"
#include "base/runtime/mbtext.h"
#include "base/runtime/vklog.h"
#include "base/runtime/word_scanner.h"

namespace confenv_rt {

// Thin forwarders: each call passes its arguments through unchanged and returns the runtime
// function's result.
char *next_word(char **cursor) { return getNextWord_(cursor); }

char *next_value_quoted(char **cursor, char open, char close) {
  return getNextValueQ_(cursor, open, close);
}

// The trailing 1 is passed to the runtime reader as given; the buffer variant below passes the
// same.
char *next_file_line(FILE *fp, int *lineNum) { return getNextLineC_(fp, lineNum, 1); }

char *next_buffer_line(char **cursor, int *lineNum) {
  return getBufNextLineC_(cursor, lineNum, 1);
}

// The variable arguments are handed on as a va_list, which is closed after the runtime call
// returns.
void log(int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vk_vsyslog(level, format, ap);
  va_end(ap);
}

void open_log(const char *ident, const char *logDir, bool toStderr, const char *maskName) {
  _vk_openlog(ident, logDir, toStderr ? 1 : 0, maskName);
}

void set_log_class(const char *classList, const char *timingLevel) {
  getLogClass_(classList, timingLevel);
}

unsigned int log_class() { return logclass; }

// The environment is static, so the pointer given to vk_setLogEnv stays valid after return. A
// later call overwrites the same object instead of creating a new one.
void install_log_env(const char *(*tempDir)(), int (*ornMode)()) {
  static vkLogEnv env = {};
  env.tempDir = tempDir;
  env.ornMode = ornMode;
  vk_setLogEnv(&env);
}

void set_shift_jis(int on) { vk_setShiftJisInput(on); }

bool shift_jis() { return vk_shiftJisInput() != 0; }

char *find_char(const char *s, char c) { return vk_mbschr(s, c); }

// The name service keeps no per-thread data yet; nothing to prepare.
void init_name_service_data() {}

// Any unslept time that ::sleep returns after an early wake-up is discarded.
void sleep_seconds(int seconds) { ::sleep(static_cast<unsigned>(seconds)); }

}  // namespace confenv_rt
