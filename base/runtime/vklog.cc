#include "base/runtime/vklog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>

#include "base/runtime/errmsg.h"
#include "base/runtime/name_service.h"
#include "base/runtime/strutil.h"
#include "base/runtime/vk_env.h"
#include "base/runtime/word_scanner.h"
#include "vek_version.h"

extern "C" {
unsigned int logclass = 0;
char logclassFlags[VK_LOGCLASS_FLAGS] = {};
int timinglevel = 0;
}

namespace {

constexpr size_t kMaxName = 4096;     // ident and log directory, with NUL
constexpr size_t kSyslogBuf = 32768;  // one system log message
// A log file name: directory and ident (kMaxName each) and the host name.
constexpr size_t kLogPathBuf = 3 * kMaxName;
constexpr int kDefaultMask = 31;      // LOG_WARNING and more severe
constexpr int kRepeatResend = 10;     // identical system log lines held back

// ---- Facts from higher layers ---------------------------------------------

const char *default_temp_dir(void) {
  const char *t = std::getenv("TMPDIR");
  struct stat st;
  if (t != nullptr && *t != '\0' && stat(t, &st) == 0 && S_ISDIR(st.st_mode)) {
    return t;
  }
  return "/tmp";
}
// The log file is named after the local host's official name, as the name
// service gives it.
const char *default_host_name(void) { return vk_getmyhostname2(); }
int default_orn_mode(void) { return 0; }
const char *default_strip(const char *name) { return name; }

vkLogEnv g_env = {default_temp_dir, default_host_name, default_orn_mode,
                  default_strip};

// ---- Log state ---------------------------------------------------------------

enum class FileKind { kLog, kQuery, kPerf };

// The one log state record of the process, created with the process and
// changed by _vk_openlog and by the fallbacks of vk_syslog.
struct LogState {
  int destination = VK_LOGDEST_SYSLOG;
  int mask = kDefaultMask;
  char ident[kMaxName] = "";
  // Fixed buffers: opening and resetting the log must not allocate.
  char path[kLogPathBuf] = "";       // log file in use, empty when none
  char queryPath[kLogPathBuf] = "";  // query log, empty when none
  char perfPath[kLogPathBuf] = "";   // performance log, empty when none
  mode_t fileMode = 0644;
  int maxSizeMB = 0;
  int maxBackups = 0;
  time_t lastRotateCheck = 0;
  char lastSyslog[kSyslogBuf] = "";
  int syslogRepeats = 0;
  char version[kMaxName] = VEK_VERSION_MAJOR_MINOR;
};
LogState g_log;

unsigned int g_nsLogClass = 0;

// Restores errno on every path out of a logging call.
struct ErrnoGuard {
  int saved = errno;
  ~ErrnoGuard() { errno = saved; }
};

// Closes a descriptor unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool is_single_regular(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

void give_to_admin(int fd) {
  if (geteuid() != 0) return;
  uid_t uid;
  gid_t gid;
  if (getAdminID(&uid, &gid) == 0 && fchown(fd, uid, gid) != 0) {
    // The file stays root's; logging goes on regardless.
  }
}

// The part of a program path after its last '/'.
const char *base_name(const char *path) {
  const char *base = path != nullptr ? path : "";
  if (const char *slash = std::strrchr(base, '/'); slash != nullptr) {
    base = slash + 1;
  }
  return base;
}

// "<dir>/<ident>.<infix>.<host>" into out; false when it does not fit
// (such a file is treated as one that cannot be opened).
bool file_name(char (&out)[kLogPathBuf], const char *dir, FileKind kind,
               const char *ident, const char *host) {
  const char *infix = kind == FileKind::kQuery  ? "querylog"
                      : kind == FileKind::kPerf ? "perflog"
                                                : "log";
  const int n = std::snprintf(out, sizeof out, "%s/%s.%s.%s", dir, ident,
                              infix, host);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// Opens path for appending without following a symbolic link, creating it
// when missing. The open file must be a regular file with exactly one link.
// Returns the descriptor (and whether the file was created), or -1.
int open_for_append(const char *path, mode_t mode, bool *created) {
  *created = false;
  int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path,
              O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              mode);
    *created = fd >= 0;
  }
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !is_single_regular(st)) {
    close(fd);
    return -1;
  }
  return fd;
}

mode_t mode_for(FileKind kind) {
  if (kind != FileKind::kLog) return 0644;
  if (std::strcmp(g_log.ident, "kxd") == 0 ||
      (g_log.mask >= 255 && g_log.mask <= 2047)) {
    return 0666;
  }
  return 0644;
}

// Opens (creating when missing) and prepares one log file and records it as
// the file of its kind. 0, or -1 when it cannot be used.
int open_prepared(const char *path, FileKind kind, mode_t mode) {
  bool created = false;
  Fd f{open_for_append(path, mode, &created)};
  if (f.fd < 0) return -1;
  if (fchmod(f.fd, mode) != 0) {
    // A file we cannot re-mode is still usable.
  }
  if (created) give_to_admin(f.fd);
  switch (kind) {
    case FileKind::kLog:
      std::snprintf(g_log.path, sizeof g_log.path, "%s", path);
      g_log.fileMode = mode;
      g_log.destination = VK_LOGDEST_FILE;
      break;
    case FileKind::kQuery:
      std::snprintf(g_log.queryPath, sizeof g_log.queryPath, "%s", path);
      break;
    case FileKind::kPerf:
      std::snprintf(g_log.perfPath, sizeof g_log.perfPath, "%s", path);
      break;
  }
  return 0;
}

// Prepares the log file of the given kind in dir, falling back to the same
// name in the temporary directory when it cannot be opened there.
int openLogFile(const char *dir, FileKind kind, const char *ident,
                const char *host) {
  const mode_t mode = mode_for(kind);
  char path[kLogPathBuf];
  if (file_name(path, dir, kind, ident, host) &&
      open_prepared(path, kind, mode) == 0) {
    return 0;
  }
  if (!file_name(path, g_env.tempDir(), kind, ident, host)) return -1;
  return open_prepared(path, kind, mode);
}

// The ordinary log at start-up. An existing file must be a regular file
// with exactly one link; a symbolic link, a hard-linked file or another kind
// of object in its place is refused (-1, so the system log is used). A file
// that cannot be opened for another reason than its absence is replaced by
// the same name in the temporary directory.
int open_main_log(const char *dir, const char *host) {
  char path[kLogPathBuf];
  if (!file_name(path, dir, FileKind::kLog, g_log.ident, host)) return -1;
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return -1;
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    bool ok = fstat(fd, &st) == 0 && is_single_regular(st);
    close(fd);
    if (!ok) return -1;
    return openLogFile(dir, FileKind::kLog, g_log.ident, host);
  }
  if (errno == ENOENT) {
    return openLogFile(dir, FileKind::kLog, g_log.ident, host);
  }
  if (!file_name(path, g_env.tempDir(), FileKind::kLog, g_log.ident, host)) {
    return -1;
  }
  return open_prepared(path, FileKind::kLog, 0644);
}

void open_system_log() {
  g_log.destination = VK_LOGDEST_SYSLOG;
  g_log.path[0] = '\0';
  vk_env()->openlog(g_log.ident, LOG_PID, LOG_DAEMON);
  vk_env()->setlogmask(g_log.mask);
}

bool in_mask(int level) {
  return level >= 0 && level < 31 && (g_log.mask & (1 << level)) != 0;
}

void set_ident(const char *ident) {
  std::snprintf(g_log.ident, sizeof g_log.ident, "%s", base_name(ident));
}

// Usable log directory: present, non-empty and not too long.
bool usable_dir(const char *logDir) {
  return logDir != nullptr && *logDir != '\0' &&
         std::strlen(logDir) <= kMaxName;
}

void open_aux_log(const char *ident, const char *logDir, const char *maskName,
                  FileKind kind) {
  if (g_log.ident[0] == '\0') set_ident(ident);
  (void)maskName;
  const char *host = g_env.hostName();
  char *slot = kind == FileKind::kQuery ? g_log.queryPath : g_log.perfPath;
  slot[0] = '\0';
  if (!usable_dir(logDir) || host == nullptr) return;
  // The file is named after the program given here, which need not be the
  // one the ordinary log was opened for.
  const char *name = ident != nullptr ? base_name(ident) : g_log.ident;
  openLogFile(logDir, kind, name, host);
}

// Sends text to the system log with repeat suppression.
void to_system_log(int level, const char *text) {
  if (level > LOG_DEBUG) level = LOG_DEBUG;
  if (std::strcmp(text, g_log.lastSyslog) == 0) {
    if (++g_log.syslogRepeats <= kRepeatResend) return;
    g_log.syslogRepeats = 0;
  } else {
    std::snprintf(g_log.lastSyslog, sizeof g_log.lastSyslog, "%s", text);
    g_log.syslogRepeats = 0;
  }
  vk_env()->openlog(g_log.ident, LOG_PID, LOG_DAEMON);
  vk_env()->syslog(level, text);
  vk_env()->closelog();
}

// Appends one line to an auxiliary log file; false when it cannot.
template <typename Write>
bool write_file(const char *path, mode_t mode, Write write) {
  bool created = false;
  Fd f{open_for_append(path, mode, &created)};
  if (f.fd < 0) return false;
  if (created) give_to_admin(f.fd);
  FILE *fp = fdopen(f.fd, "a");
  if (fp == nullptr) return false;
  f.fd = -1;  // owned by fp now
  write(fp);
  std::fclose(fp);
  return true;
}

struct ClassName {
  const char *name;
  unsigned int bit;
  int byte;
};
constexpr ClassName kClasses[] = {
    {"SCHED", LC_SCHED, 1},       {"EXEC", LC_EXEC, 2},
    {"TRACE", LC_TRACE, 3},       {"COMM", LC_COMM, 4},
    {"XDR", LC_XDR, 5},           {"CHKPNT", LC_CHKPNT, 6},
    {"FILE", LC_FILE, 9},         {"AFS", LC_AFS, 10},
    {"AUTH", LC_AUTH, 11},        {"HANG", LC_HANG, 12},
    {"MULTI", LC_MULTI, 13},      {"SIGNAL", LC_SIGNAL, 14},
    {"DCE", LC_DCE, 15},          {"PIM", LC_PIM, 16},
    {"MEMORY", LC_MEMORY, 17},    {"SYS", LC_SYS, 18},
    {"JLIMIT", LC_JLIMIT, 19},    {"FAIR", LC_FAIR, 20},
    {"PREEMPT", LC_PREEMPT, 21},  {"PEND", LC_PEND, 22},
    {"EEVENTD", LC_EEVENTD, 23},  {"LOADINDX", LC_LOADINDX, 24},
    {"RESOURCE", LC_RESOURCE, 25}, {"JGRP", LC_JGRP, 26},
    {"JARRAY", LC_JARRAY, 27},    {"MPI", LC_MPI, 28},
    {"EHIB", LC_EHIB, 29},        {"M_LOG", LC_M_LOG, 30},
    {"RESREQ", LC_RESREQ, 38},    {"PERFM", LC_PERFM, 31},
    {"DLOG", LC_DLOG, 32},        {"ADVRSV", LC_ADVRSV, 37},
    {"HPC", LC_HPC, 33},          {"XDRVERSION", LC_XDRVERSION, 35},
};
// Classes that only set a byte; accepted only with the "LC2_" prefix.
constexpr ClassName kByteClasses[] = {
    {"USER1", 0, 39},           {"USER2", 0, 40},
    {"SCHMOD_DEFAULT", 0, 41},  {"SCHMOD_FCFS", 0, 42},
    {"SCHMOD_FAIRSHARE", 0, 43}, {"SCHMOD_LIMIT", 0, 44},
    {"SCHMOD_PARALLEL", 0, 45}, {"SCHMOD_RESERVE", 0, 46},
    {"SCHMOD_MC", 0, 47},       {"SCHMOD_PREEMPTION", 0, 48},
    {"SCHMOD_ADVRSV", 0, 49},   {"SCHMOD_PS", 0, 50},
    {"SCHMOD_APS", 0, 51},      {"SCHMOD_CPUSET", 0, 52},
    {"GUARANTEE", 0, 53},       {"INTERNAL_TEST", 0, 54},
    {"LIVECONF", 0, 55},        {"PERFTIME", 0, 56},
    {"MC_RESOURCE", 0, 57},     {"KRB", 0, 59},
    {"CGROUP", 0, 61},          {"TOPOLOGY", 0, 62},
    {"AFFINITY", 0, 63},        {"G_FAIR", 0, 65},
    {"HOST_POWER", 0, 66},      {"FANOUT", 0, 67},
    {"EAS", 0, 69},             {"DAS", 0, 70},
    {"EST", 0, 71},             {"JOBINFO_CACHE", 0, 72},
    {"RC", 0, 73},              {"DOCKER", 0, 74},
    {"CONTAINER", 0, 74},       {"JDL", 0, 76},
    {"GPU", 0, 77},             {"PLAN", 0, 78},
};

struct MaskName {
  const char *name;
  int mask;
};
constexpr MaskName kMasks[] = {
    {"LOG_EMERG", 1},     {"LOG_ALERT", 3},     {"LOG_CRIT", 7},
    {"LOG_ERR", 15},      {"LOG_WARNING", 31},  {"LOG_NOTICE", 63},
    {"LOG_INFO", 127},    {"LOG_DEBUG", 255},   {"LOG_DEBUG1", 511},
    {"LOG_DEBUG2", 1023}, {"LOG_DEBUG3", 2047},
};

}  // namespace

extern "C" {

void critSectInit_(void) {}
void critSectEnter_(void) {}
void critSectLeave_(void) {}

void vk_setLogEnv(const struct vkLogEnv *env) {
  g_env.tempDir = env != nullptr && env->tempDir != nullptr ? env->tempDir
                                                            : default_temp_dir;
  g_env.hostName = env != nullptr && env->hostName != nullptr
                       ? env->hostName
                       : default_host_name;
  g_env.ornMode = env != nullptr && env->ornMode != nullptr ? env->ornMode
                                                            : default_orn_mode;
  g_env.stripUserDomain = env != nullptr && env->stripUserDomain != nullptr
                              ? env->stripUserDomain
                              : default_strip;
}


time_t vk_logNow_(void) {
  return vk_env()->now();
}

void setNsLogClass_(unsigned int classWord) { g_nsLogClass = classWord; }
unsigned int getNsLogClass_(void) { return g_nsLogClass; }

void setLogVersion(const char *version) {
  std::snprintf(g_log.version, sizeof g_log.version, "%s",
                version != nullptr ? version : "");
}
const char *getLogVersion(void) { return g_log.version; }

int vk_logDestination(void) { return g_log.destination; }
int vk_logMask(void) { return g_log.mask; }
const char *vk_logFilePath(void) { return g_log.path; }

void vk_setLogRotation(int maxSizeMB, int maxBackups) {
  g_log.maxSizeMB = maxSizeMB;
  g_log.maxBackups = maxBackups;
}

void vk_resetlog_(void) {
  char version[sizeof g_log.version];
  std::memcpy(version, g_log.version, sizeof version);
  g_log.~LogState();
  new (&g_log) LogState();
  std::memcpy(g_log.version, version, sizeof version);
  logclass = 0;
  std::memset(logclassFlags, 0, sizeof logclassFlags);
  timinglevel = 0;
  g_nsLogClass = 0;
}

int getLogMask(char **message, const char *maskName) {
  static char text[2 * kMaxName + 512];
  if (message != nullptr) *message = nullptr;
  if (maskName == nullptr || *maskName == '\0') return kDefaultMask;
  for (const MaskName &m : kMasks) {
    if (std::strcmp(maskName, m.name) == 0) return m.mask;
  }
  if (std::strcmp(maskName, "LOG_TRACE") == 0) {
    std::snprintf(text, sizeof text, "%s",
                  "Hib not supported the log mask setting of LOG_TRACE. The "
                  "log mask has now been automatically set to LOG_DEBUG.");
    if (message != nullptr) *message = text;
    return 255;
  }
  const bool orn = g_env.ornMode() != 0;
  const char *file = orn ? "orn.conf" : "vek.conf";
  const char *key = orn ? "ORN_LOG_MASK" : "VEK_LOG_MASK";
  std::snprintf(text, sizeof text,
                "Invalid log mask %s defined in the %s file, system will "
                "default to %s. To change the log mask, modify the %s setting "
                "in the %s file.",
                maskName, file, "LOG_WARNING", key, file);
  if (message != nullptr) *message = text;
  return kDefaultMask;
}

void _vk_openlog(const char *ident, const char *logDir, int toStderr,
                 const char *maskName) {
  ErrnoGuard keep;
  set_ident(ident);
  char *maskMessage = nullptr;
  g_log.mask = getLogMask(&maskMessage, maskName);
  // The message text lives in getLogMask's buffer; keep a copy while the
  // file is being opened.
  static char pending[2 * kMaxName + 512];
  std::snprintf(pending, sizeof pending, "%s",
                maskMessage != nullptr ? maskMessage : "");
  g_log.path[0] = '\0';

  if (toStderr) {
    g_log.destination = VK_LOGDEST_STDERR;
  } else {
    const char *host = g_env.hostName();
    bool opened = false;
    if (usable_dir(logDir) && host != nullptr) {
      opened = open_main_log(logDir, host) == 0;
    }
    if (!opened) open_system_log();
  }
  if (pending[0] != '\0') vk_syslog(LOG_ERR, "%s", pending);
}

void _vk_openqlog(const char *ident, const char *logDir,
                  const char *maskName) {
  ErrnoGuard keep;
  open_aux_log(ident, logDir, maskName, FileKind::kQuery);
}

void _vk_openperflog(const char *ident, const char *logDir,
                     const char *maskName) {
  ErrnoGuard keep;
  open_aux_log(ident, logDir, maskName, FileKind::kPerf);
}

void vk_vsyslog(int level, const char *format, va_list ap) {
  ErrnoGuard keep;
  if (format == nullptr || !in_mask(level)) return;

  if (g_log.destination == VK_LOGDEST_STDERR) {
    critSectEnter_();
    errno = keep.saved;
    verrlog_(level, stderr, format, ap);
    critSectLeave_();
    return;
  }
  if (g_log.path[0] != '\0') {
    critSectEnter_();
    if (vk_logNow_() - g_log.lastRotateCheck >= 1) vk_rotatelog();
    bool written = write_file(g_log.path, g_log.fileMode, [&](FILE *fp) {
      if (g_log.destination == VK_LOGDEST_SYSLOG) {
        vk_env()->closelog();
        g_log.destination = VK_LOGDEST_FILE;
      }
      errno = keep.saved;
      verrlog_(level, fp, format, ap);
    });
    critSectLeave_();
    if (written) return;
    // The file is gone bad: this and later messages go to the system log
    // until a write to the file succeeds again.
    g_log.destination = VK_LOGDEST_SYSLOG;
    vk_env()->openlog(g_log.ident, LOG_PID, LOG_DAEMON);
    vk_env()->setlogmask(g_log.mask);
  }
  static char text[kSyslogBuf];
  vk_formatMessage_(text, sizeof text, keep.saved, format, ap);
  to_system_log(level, text);
}

void vk_syslog(int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vk_vsyslog(level, format, ap);
  va_end(ap);
}

void vk_querylog(const char *format, ...) {
  ErrnoGuard keep;
  if (format == nullptr || g_log.queryPath[0] == '\0') return;
  va_list ap;
  va_start(ap, format);
  write_file(g_log.queryPath, 0644, [&](FILE *fp) {
    errno = keep.saved;
    verrlogQuery_(fp, format, ap);
  });
  va_end(ap);
}

void vk_perflog(int level, const char *format, ...) {
  ErrnoGuard keep;
  if (format == nullptr || g_log.perfPath[0] == '\0' || !in_mask(level)) return;
  va_list ap;
  va_start(ap, format);
  write_file(g_log.perfPath, 0644, [&](FILE *fp) {
    errno = keep.saved;
    verrlog_(level, fp, format, ap);
  });
  va_end(ap);
}

int getLogClass_(const char *classList, const char *timingLevel) {
  logclass = 0;
  std::memset(logclassFlags, 0, sizeof logclassFlags);
  if (classList != nullptr) {
    const size_t size = std::strlen(classList) + 1;
    std::unique_ptr<char, decltype(&std::free)> copy(strdup(classList), std::free);
    std::unique_ptr<char, decltype(&std::free)> word(static_cast<char *>(std::malloc(size)),
                                                     std::free);
    if (!copy || !word) {
      setNsLogClass_(logclass);
      vkerrno = VKE_MALLOC;
      return -1;
    }
    char *cursor = copy.get();
    while (getNextWord_r(&cursor, word.get(), size) != nullptr) {
      std::string_view w(word.get());
      bool lc2 = w.starts_with("LC2_");
      if (lc2) {
        w.remove_prefix(4);
      } else if (w.starts_with("LC_")) {
        w.remove_prefix(3);
      } else {
        continue;
      }
      for (const ClassName &c : kClasses) {
        if (w == c.name) {
          logclass |= c.bit;
          logclassFlags[c.byte] = '1';
        }
      }
      if (lc2) {
        for (const ClassName &c : kByteClasses) {
          if (w == c.name) logclassFlags[c.byte] = '1';
        }
      }
    }
  }
  timinglevel = isint_(timingLevel) ? std::atoi(timingLevel) : 0;
  setNsLogClass_(logclass);
  return 0;
}

int vk_rotatelog_r(const char *path, int maxSizeMB, int maxBackups,
                   time_t *lastCheck) {
  if (lastCheck != nullptr) *lastCheck = vk_logNow_();
  if (path == nullptr || maxSizeMB <= 0 || maxBackups <= 0) return 0;
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  // Computed in 64 bits: a limit of 2048 MB or more is a real limit, not an
  // overflow that would rotate on every check.
  const long long limit = static_cast<long long>(maxSizeMB) * 1024 * 1024;
  if (static_cast<long long>(st.st_size) <= limit) return 0;
  // The path stat() accepted fits PATH_MAX, so its backup names fit these.
  char older[PATH_MAX + 16];
  char newer[PATH_MAX + 16];
  auto backup = [path](char *buf, int n) {
    const int len = std::snprintf(buf, PATH_MAX + 16, "%s.%d", path, n);
    return len > 0 && len < PATH_MAX + 16;
  };
  if (!backup(newer, maxBackups)) return 0;
  unlink(newer);
  for (int n = maxBackups; n >= 2; --n) {
    if (backup(older, n - 1) && backup(newer, n)) rename(older, newer);
  }
  if (backup(newer, 1)) rename(path, newer);
  return 1;
}

int vk_rotatelog(void) {
  if (g_log.path[0] == '\0') {
    g_log.lastRotateCheck = vk_logNow_();
    return 0;
  }
  return vk_rotatelog_r(g_log.path, g_log.maxSizeMB, g_log.maxBackups,
                        &g_log.lastRotateCheck);
}

int getAdminID(uid_t *uid, gid_t *gid) {
  if (uid == nullptr || gid == nullptr) return -1;
  const char *owner = std::getenv("ORN_LOGFILE_OWNER");
  if (owner == nullptr) owner = std::getenv("VEK_LOGFILE_OWNER");
  if (owner != nullptr) {
    const char *name = g_env.stripUserDomain(owner);
    struct passwd *pw = name != nullptr ? getpwnam(name) : nullptr;
    if (pw == nullptr) return -1;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return 0;
  }
  const char *enableOrn = std::getenv("VEK_ENABLE_ORN");
  const bool orn = enableOrn == nullptr || strcasecmp(enableOrn, "n") != 0;
  const char *dir = std::getenv(orn ? "ORN_CONFDIR" : "VEK_ENVDIR");
  if (dir == nullptr) dir = "/etc";
  if (std::strlen(dir) > kMaxName) return -1;
  char file[kMaxName + sizeof "/orn.conf"];
  std::snprintf(file, sizeof file, "%s%s", dir, orn ? "/orn.conf" : "/vek.conf");
  struct stat st;
  if (stat(file, &st) != 0) return -1;
  *uid = st.st_uid;
  *gid = st.st_gid;
  return 0;
}

}  // extern "C"
