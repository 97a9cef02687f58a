/*
 * Maps the library's error codes (vkerrno) to texts and writes log lines. vk_sysmsg picks a row of
 * kTexts, adds errno's description for the system-call codes, and swaps code 5's text while the
 * master daemon is marked down. err_str_ splices that text, or an errno description, into a
 * format; vk_formatMessage_ then formats the arguments, and verrlog_ and verrlogQuery_ prefix the
 * time and, for verrlog_, the pid, level and version. verrlog_ keeps the last written message in
 * g_writer to collapse repeats within 600 seconds, so every caller shares one repeat state until
 * verrlogReset_ clears it.
 */
#include "base/runtime/errmsg.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/runtime/errmsg_testing.h"
#include "base/runtime/vk_env.h"
#include "base/runtime/vklog.h"

namespace {

// Text of every code in code order; null where the table has no row.
constexpr int kCodeCount = 152;
// Indexed directly by vkerrno, so each row must stay at its code's position. A null row makes
// vk_sysmsg print "Error <code>", the same as for a code outside 0..kCodeCount-1.
const char *const kTexts[kCodeCount] = {
    /* 0 */ "Error 0",
    "XDR operation error",
    "Failed in sending/receiving a message",
    "Bad arguments",
    "Cannot locate master HIB now, try later",
    /* 5 */ "HIB is down; try later",
    "HIB protocol error",
    "A socket operation has failed",
    "Failed in an accept system call",
    "Bad VEK task configuration file format",
    /* 10 */ "Not enough host(s) currently eligible",
    "No host is eligible",
    "Communication time out",
    "Qtty has not been started",
    "Operation permission denied by HIB",
    /* 15 */ "Operation ignored by HIB",
    "Host name not recognizable by HIB",
    "Host already locked",
    "Host was not locked",
    "Unknown host model",
    /* 20 */ "A signal related system call failed",
    "Bad resource requirement syntax",
    "No remote child",
    "Memory allocation failed",
    "Unable to open file vek.conf",
    /* 25 */ "Bad configuration environment, something missing in vek.conf?",
    "Hib is not a registered service",
    "Kxd is not a registered service",
    "KXD is serving too many connections",
    "Bad user ID",
    /* 30 */ "Root user rejected",
    "User permission denied",
    "Bad operation code",
    "Protocol error with KXD",
    "KXD callback fails; see KXD error log for more details",
    /* 35 */ "KXD malloc fails",
    "Fatal error in KXD; check KXD error log for more details",
    "KXD cannot alloc pty",
    "KXD cannot allocate socketpair as stdin/stdout/stderr for task",
    "KXD fork fails",
    /* 40 */ "Running out of privileged socks",
    "getwd failed",
    "Connection is lost",
    "No such remote child",
    "Permission denied",
    /* 45 */ "Ptymode inconsistency on vk_rtask",
    "Bad host name",
    "QTTY protocol error",
    "A wait system call failed",
    "Bad parameters for setstdin",
    /* 50 */ "Insufficient list length for returned rpids",
    "Invalid cluster name",
    "Incompatible versions of tty params",
    "Failed in a execv() system call",
    "No such directory",
    /* 55 */ "Directory may not be accessible",
    "Invalid service Id",
    "Request from a non-VEK host rejected",
    "Unknown resource name",
    "Unknown resource value",
    /* 60 */ "Task already exists",
    "Task does not exist",
    "Task table is full",
    "A resource limit system call failed",
    "Bad index name list",
    /* 65 */ nullptr,
    "HIB malloc failed",
    "NIO not initialized",
    "Bad syntax in vek.conf",
    "File operation failed",
    /* 70 */ "A connect sys call failed",
    "A select system call failed",
    "End of file",
    "Bad vek accounting record format",
    "Bad time specification",
    /* 75 */ "Unable to fork child",
    "Failed to setup pipe",
    "Unable to access qvet/qlaunch file",
    "Failed to execute DCE task",
    "External authentication failed",
    /* 80 */ "Cannot open file",
    "Out of communication channels",
    "Bad communication channel",
    "Internal library error",
    "Protocol error with server",
    /* 85 */ "A thread system call failed",
    "A system call failed",
    "Failed to logon user",
    "Failed to get rusage",
    "No shared resources",
    /* 90 */ "Bad resource name",
    "Failed to contact KXD parent",
    "Failed to get user password. Use the vkpasswd command to register user "
    "password",
    "Unable to open vek.sudoers",
    "vek.sudoers must only be readable by root",
    /* 95 */ "i18n setlocale failed",
    "i18n catopen failed",
    "i18n malloc failed",
    "Cannot allocate memory",
    "A registry system call failed",
    /* 100 */ "Close a NULL-FILE pointer",
    "Slave HIB configuration is not ready yet",
    "Master HIB is down; try later",
    "Requested label is not valid",
    "Requested label is above your allowed range",
    /* 105 */ "Request label rejected by /etc/rhost.conf",
    "Request label doesn't dominate current label",
    nullptr,
    "The network location cannot be reached. For information about network "
    "troubleshooting, see Windows Help",
    "Failed to get configuration information from hosts specified by the "
    "VEK_SERVER_HOSTS parameter in vek.conf",
    /* 110 */ "Failed to initialize terminal service session.",
    "Dynamic addHost denied.",
    nullptr,
    "Unable to open file orn.conf",
    "There is either a configuration error in orn.conf or some mandatory "
    "parameters are missing in orn.conf or in one or more environment "
    "variables.",
    /* 115 */ "Bad syntax in orn.conf",
    "Failed to get configuration information from hosts specified by the "
    "ORN_MASTER_LIST parameter in orn.conf",
    "Failed to lookup hostname from Name server",
    "User password incorrect.",
    "User name is not in password database.",
    /* 120 */ "The host is not a Windows host.",
    "The host is not a master candidate host.",
    "Permission denied. This command must be issued from a master, master "
    "candidate or local host.",
    "ORN_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore "
    "unresolvable host.",
    "Resource is not consumable.",
    /* 125 */ "Host is in exiting loop for rejected by clusters.",
    "Bad string syntax.",
    "Fail to persist live reconfig in master HIB.",
    "Live reconfig operation is failed in HIB.",
    "The host type can not be recognized. Please check "
    "VEK_WINDOWS_HOST_TYPES, and assure the host types defined by "
    "VEK_WINDOWS_HOST_TYPES also be defined in vek.shared.",
    /* 130 */ nullptr,
    nullptr,
    "Miss error message for VKE_SLOTS_IN_RUSAGE",
    "Miss error message for VKE_INVALID_EXCLAMATION_MARK",
    "Miss error message for VKE_INVALID_MASTERHOSTS_NUMBER",
    /* 135 */ "Cannot remove Dynamic cluster job container",
    "",
    "The registering host is recognized as a server or static client",
    "HIB could not complete the host registration",
    "An integer must follow an open bracket",
    /* 140 */ "An end index must follow a dash or colon",
    "Integers must come before and after the comma",
    "Incorrect condensed host specification",
    "The start index cannot be greater than the end index",
    "The index must be fewer than 10 digits",
    /* 145 */ "You specified an end index that has fewer digits than the start "
    "index",
    "The end index you specified has more prefix numbers (zeroes) than that "
    "of the start index",
    "Index must be an integer or a range",
    "You cannot specify a number of hosts with -m option that exceeds the "
    "value of VKB_MAX_ASKED_HOSTS_NUMBER in vek.conf",
    "No space left on device.",
    /* 150 */ "No nvidia gpu topology on host",
    "Hib failed to initialize cpu binding information",
};

// Codes whose text is followed by the description of errno.
bool is_syscall_code(int code) {
  // Only these codes get the errno description appended by vk_sysmsg. For example, code 70 with
  // errno ECONNREFUSED reads "A connect sys call failed: Connection refused".
  switch (code) {
    case 2: case 7: case 8: case 20: case 48: case 53: case 63: case 69:
    case 70: case 71: case 76: case 77: case 86: case 99:
      return true;
    default:
      return false;
  }
}

// Catalogue number of a code: the code plus 100. Only its sign is consulted.
int catalogue_number(int code) { return code + 100; }

// Set by the load information daemon client.
bool g_masterHibDown = false;

// State of the log line writer: the previous message, when the last line was
// written, and how often the previous message has been repeated since.
struct LineWriterState {
  // The last line actually written (not merely counted); each new message is compared with it as a
  // whole.
  char previous[VK_ERRBUF_SIZE] = {};
  // Time of the last written line. The 600-second repeat window runs from here, so a stream of
  // repeats cannot extend it.
  time_t lastWritten = 0;
  // Time of the latest suppressed repeat; it stamps the "Last message repeated" line.
  time_t lastRepeat = 0;
  // Repeats suppressed since the last written line; set back to 0 whenever a line is written.
  int repeats = 0;
};
LineWriterState g_writer;

// 0 off, 1 plain, 2 detailed with a microsecond stamp; changed only by setEstimatorLogMode.
int g_estimatorMode = 0;
// Written after each query-log message; setQueryLogSuffix_ cuts longer suffixes to 1023
// characters.
char g_querySuffix[1024] = "";

// Replaces the directive at pos (2 characters) by text, into buffer.
const char *splice(const char *format, const char *pos, const char *text,
                   char *buffer) {
  // Copies the part of format before pos, then text, then everything after the two directive
  // characters. For format "a %M b" and text "X", pos - format is 2 and the result is "a X b".
  // Output is limited to VK_ERRBUF_SIZE bytes including the terminator, so buffer must hold that
  // many.
  int n = std::snprintf(buffer, VK_ERRBUF_SIZE, "%.*s%s%s",
                        static_cast<int>(pos - format), format, text, pos + 2);
  (void)n;  // a longer result is cut at the buffer's end
  return buffer;
}

}  // namespace

extern "C" {

char *vk_sysmsg(void) {
  // Shared static result: each call overwrites the text returned by the previous one.
  static char text[1024];
  // Saved before any formatting because snprintf may change errno; restored before return so
  // callers still see their value.
  const int savedErrno = errno;
  const int code = vkerrno;
  // Unknown codes and null rows both read "Error <code>": -1 gives "Error -1" and 65 gives "Error
  // 65".
  if (code < 0 || code >= kCodeCount || kTexts[code] == nullptr) {
    std::snprintf(text, sizeof text, "Error %d", code);
  } else if (catalogue_number(code) < 0) {
    std::snprintf(text, sizeof text, "Error %d", catalogue_number(code));
  } else if (is_syscall_code(code)) {
    // Only a positive errno is looked up. A value of 0, a negative value, or one strerrordesc_np
    // does not know takes the "unknown system error" form; errno 0 yields "<text>: unknown system
    // error 0".
    const char *desc = savedErrno > 0 ? strerrordesc_np(savedErrno) : nullptr;
    if (desc != nullptr) {
      std::snprintf(text, sizeof text, "%s: %s", kTexts[code], desc);
    } else {
      std::snprintf(text, sizeof text, "%s: unknown system error %d",
                    kTexts[code], savedErrno);
    }
  } else if (code == VKE_HIB_DOWN && g_masterHibDown) {
    std::snprintf(text, sizeof text, "%s", kTexts[VKE_MASTER_HIB_DOWN]);
  } else {
    std::snprintf(text, sizeof text, "%s", kTexts[code]);
  }
  errno = savedErrno;
  return text;
}

void vk_perror(const char *prefix) {
  // The text is fetched before anything is written, because fprintf may change errno and vk_sysmsg
  // reads it.
  const char *msg = vk_sysmsg();
  if (prefix != nullptr) std::fprintf(stderr, "%s: ", prefix);
  std::fprintf(stderr, "%s\n", msg);
}

// Any non-zero value marks the master down; the getter normalises the flag to 1 or 0.
void setMasterHibDown_(int down) { g_masterHibDown = down != 0; }
int getMasterHibDown_(void) { return g_masterHibDown ? 1 : 0; }

const char *err_str_(int errnum, const char *format, char *buffer) {
  // Without a format or a buffer, the format is returned unexpanded.
  if (format == nullptr || buffer == nullptr) return format;
  // %M wins wherever it stands, so "%m %M" expands only the %M. Only the first occurrence is
  // spliced; later ones stay in the text.
  if (const char *pos = std::strstr(format, "%M"); pos != nullptr) {
    return splice(format, pos, vk_sysmsg(), buffer);
  }
  const char *pos = std::strstr(format, "%m");
  // %k is consulted only when the format has no %m.
  if (pos == nullptr) pos = std::strstr(format, "%k");
  if (pos == nullptr) return format;
  const char *desc = strerrordesc_np(errnum);
  char unknown[32];
  // strerrordesc_np gives null for numbers it does not know; 98765 then reads "error 98765".
  if (desc == nullptr) {
    std::snprintf(unknown, sizeof unknown, "error %d", errnum);
    desc = unknown;
  }
  return splice(format, pos, desc, buffer);
}

char *vk_logTime_(time_t t, char *buf, size_t bufSize) {
  struct tm tm;
  // With no room even for the terminator, buf is returned untouched.
  if (bufSize == 0) return buf;
  if (localtime_r(&t, &tm) == nullptr ||
      std::strftime(buf, bufSize, "%b %d %H:%M:%S %Y", &tm) == 0) {
    // A failed conversion, or a date that does not fit, leaves an empty string rather than partial
    // text.
    buf[0] = '\0';
  }
  return buf;
}

void vk_formatMessage_(char *out, size_t outSize, int errnum,
                       const char *format, va_list ap) {
  // Holds the expanded format; because it is static, every call shares it.
  static char expanded[VK_ERRBUF_SIZE];
  if (out == nullptr || outSize == 0) return;
  if (format == nullptr) {
    out[0] = '\0';
    return;
  }
  // fmt is either format itself or the expanded copy, whichever err_str_ returned.
  const char *fmt = err_str_(errnum, format, expanded);
  // Any errno-reading conversion left in fmt after the splice sees errnum, not whatever errno
  // became after the caller's failure.
  errno = errnum;
  std::vsnprintf(out, outSize, fmt, ap);
}

void verrlog_(int level, FILE *stream, const char *format, va_list ap) {
  static char message[VK_ERRBUF_SIZE];
  // Captured first: vk_formatMessage_ sets errno and the writes below may change it. The caller's
  // value is therefore both expanded into the message and restored at the end.
  const int savedErrno = errno;
  if (stream == nullptr || format == nullptr) return;
  vk_formatMessage_(message, sizeof message, savedErrno, format, ap);

  const time_t now = vk_logNow_();
  char stamp[64] = "";
  // The stamp is built only in detailed estimator mode, and it is printed only for non-negative
  // levels.
  if (g_estimatorMode == 2) {
    struct timeval tv;
    vk_env()->nowTv(&tv);
    std::snprintf(stamp, sizeof stamp, "<%ld.%06ld>",
                  static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
  }

  // Suppression compares the text only, not the level or the stream. A line is written at t0; the
  // same text at t0+10 and t0+20 is counted (repeats 2, lastRepeat t0+20). A different text at
  // t0+30 first writes the repeat line stamped t0+20. The comparison is strict, so the same text
  // exactly 600 seconds after the last written line is written again.
  if (std::strcmp(message, g_writer.previous) == 0 &&
      now - g_writer.lastWritten < 600) {
    ++g_writer.repeats;
    g_writer.lastRepeat = now;
    return;
  }
  char timeText[64];
  const int pid = static_cast<int>(getpid());
  // Pending repeats are reported ahead of the new line, stamped with the latest repeat's time. The
  // count therefore appears only once a different or late message arrives.
  if (g_writer.repeats > 0) {
    std::fprintf(stream, "%s %d ",
                 vk_logTime_(g_writer.lastRepeat, timeText, sizeof timeText),
                 pid);
    std::fprintf(stream, "Last message repeated %d time(s).\n",
                 g_writer.repeats);
  }
  std::fprintf(stream, "%s %d ", vk_logTime_(now, timeText, sizeof timeText),
               pid);
  const char *version = getLogVersion();
  // A negative level omits the level field and the estimator stamp.
  if (level < 0) {
    std::fprintf(stream, "%s %s", version, message);
  } else if (g_estimatorMode == 2) {
    std::fprintf(stream, "%d %s %s %s", level, version, stamp, message);
  } else {
    std::fprintf(stream, "%d %s %s", level, version, message);
  }
  std::fputc('\n', stream);
  std::fflush(stream);

  // Copies the whole buffer; the NUL written by vsnprintf ends the text compared next time.
  std::memcpy(g_writer.previous, message, sizeof message);
  g_writer.repeats = 0;
  g_writer.lastWritten = now;
  errno = savedErrno;
}

// Neither suppresses repeats nor writes a pid, level or version: each call writes "<time>
// <message> <suffix>".
void verrlogQuery_(FILE *stream, const char *format, va_list ap) {
  static char message[VK_ERRBUF_SIZE];
  const int savedErrno = errno;
  if (stream == nullptr || format == nullptr) return;
  vk_formatMessage_(message, sizeof message, savedErrno, format, ap);
  char timeText[64];
  std::fprintf(stream, "%s %s ",
               vk_logTime_(vk_logNow_(), timeText, sizeof timeText), message);
  std::fputs(g_querySuffix, stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  errno = savedErrno;
}

void setQueryLogSuffix_(const char *suffix) {
  std::snprintf(g_querySuffix, sizeof g_querySuffix, "%s",
                suffix != nullptr ? suffix : "");
}

void setEstimatorLogMode(int on) {
  if (on == 0) {
    g_estimatorMode = 0;
  } else {
    // The log mask is read only here. A later change of the mask does not switch between modes 1
    // and 2 until this is called again.
    g_estimatorMode = (vk_logMask() & (1 << LOG_DEBUG)) != 0 ? 2 : 1;
  }
}

int getEstimatorLogMode(void) { return g_estimatorMode; }

// Clears the previous text, both times and the count, so the next message is always written.
void verrlogReset_(void) { g_writer = LineWriterState{}; }

}  // extern "C"
