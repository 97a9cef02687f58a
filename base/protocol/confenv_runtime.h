#ifndef VEK_BASE_PROTOCOL_CONFENV_RUNTIME_H
#define VEK_BASE_PROTOCOL_CONFENV_RUNTIME_H

// The runtime services the configuration environment and the batch start-up
// stand on: the configuration text readers, library logging, log classes and
// the name service's per-thread data. Every use goes through this one seam so
// that the configuration code does not depend on how the runtime spells them.
#include <cstdio>

namespace confenv_rt {

// Next blank-delimited word (static buffer, at most 4095 characters), or null.
char *next_word(char **cursor);
// Next value, possibly enclosed between open and close and then spanning
// blanks; null with vkerrno 68 on a syntax error.
char *next_value_quoted(char **cursor, char open, char close);
// Next non-blank logical line of a configuration file (comments removed,
// continuation lines joined), advancing *lineNum; null at end of file, or on
// failure with vkerrno 23.
char *next_file_line(FILE *fp, int *lineNum);
// The same over text in memory; *cursor is advanced.
char *next_buffer_line(char **cursor, int *lineNum);

// Library logging.
void log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void open_log(const char *ident, const char *logDir, bool toStderr, const char *maskName);
void set_log_class(const char *classList, const char *timingLevel);
unsigned int log_class();
constexpr unsigned int kTraceClass = 0x4;  // LC_TRACE

// Tells the library log where the temporary directory is and whether the
// process runs as an ORN daemon.
void install_log_env(const char *(*tempDir)(), int (*ornMode)());

void set_shift_jis(int on);
bool shift_jis();
// First c in s; in Shift-JIS input mode the second byte of a double-byte
// character is never taken for c.
char *find_char(const char *s, char c);
void init_name_service_data();
void sleep_seconds(int seconds);

}  // namespace confenv_rt

#endif
