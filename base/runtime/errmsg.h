#ifndef VEK_BASE_RUNTIME_ERRMSG_H
#define VEK_BASE_RUNTIME_ERRMSG_H

/* Texts of the base library's error numbers and the log line writer shared
 * by the library log (vklog.h) and the standard-error destination. */

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "base/runtime/vkerrno.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Text for the current vkerrno, in static storage valid until the next call.
 * Codes without a text (negative, or beyond the table) read "Error <code>".
 * The system-call codes append the description of errno as it was on entry
 * ("<text>: <description>" or "<text>: unknown system error <errno>"). Code 5
 * reads as code 102 once the master's daemon is known to be down. errno is
 * preserved. */
char *vk_sysmsg(void);

/* Writes "<prefix>: " (when prefix is not null), the text of vk_sysmsg() and
 * a newline to standard error. */
void vk_perror(const char *prefix);

/* Set by the load information daemon client when it learns that the
 * master's daemon is down (changes the text of code 5). */
void setMasterHibDown_(int down);
int getMasterHibDown_(void);

/* Size of the buffers of err_str_ and verrlog_. */
#define VK_ERRBUF_SIZE 16384

/* Expands the first of "%M" (text of vk_sysmsg()), else "%m", else "%k"
 * (description of errnum, or "error <errnum>") in format. Returns buffer
 * (VK_ERRBUF_SIZE bytes, the expanded format, cut when longer) when a
 * directive was found, else format itself. Only the first directive of the
 * chosen kind is replaced. */
const char *err_str_(int errnum, const char *format, char *buffer);

/* Expands format with err_str_(errnum, ...) and formats the arguments into
 * out (outSize bytes, cut when longer). errno is errnum while the arguments
 * are formatted. */
void vk_formatMessage_(char *out, size_t outSize, int errnum,
                       const char *format, va_list ap);

/* Writes one log line "<time> <pid> <level> <version> <message>\n" to stream
 * and flushes it (a negative level drops the level field). A message equal
 * to the previous one within 600 seconds is only counted; the next line
 * written is then preceded by "<time> <pid> Last message repeated <n>
 * time(s).". format is expanded with err_str_ using errno at entry. */
void verrlog_(int level, FILE *stream, const char *format, va_list ap);

/* Writes one query-log line "<time> <message> <suffix>\n" and flushes. */
void verrlogQuery_(FILE *stream, const char *format, va_list ap);
/* The suffix text written after each query-log message (default ""). */
void setQueryLogSuffix_(const char *suffix);

/* Estimator log mode: 0 off (initially); non-zero selects the detailed form
 * (2, with a microsecond time stamp in each line) when the library log mask
 * includes LOG_DEBUG, else the plain form (1). */
void setEstimatorLogMode(int on);
int getEstimatorLogMode(void);

/* The library's date formatter for log lines: "%b %d %H:%M:%S %Y" in local
 * time, into buf. Returns buf. */
char *vk_logTime_(time_t t, char *buf, size_t bufSize);

#ifdef __cplusplus
}
#endif

#endif
