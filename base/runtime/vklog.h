#ifndef VEK_BASE_RUNTIME_VKLOG_H
#define VEK_BASE_RUNTIME_VKLOG_H

/* The client libraries' own log.
 *
 * _vk_openlog is called once at library start-up; from then on every library
 * message goes through vk_syslog to one of three destinations: a per-host log
 * file "<logdir>/<ident>.log.<host>" (re-opened, appended to and closed for
 * every message, so it may be moved away at any time), the system log, or
 * standard error. A level is written when its bit is set in the log mask.
 * Levels are the system log levels LOG_EMERG (0) .. LOG_DEBUG (7) extended by
 * LOG_DEBUG1..LOG_DEBUG3 (8..10).
 *
 * Debug output of single components is switched on by log classes: callers
 * test `logclass & LC_*` before they build a debug message.
 *
 * Logging never reports failure to its caller; a log file that cannot be
 * opened, or that is a symbolic link, has more than one link or is not a
 * regular file, sends the message to the system log instead. Not thread-safe:
 * the libraries are used from one thread. */

#include <stdarg.h>
#include <sys/types.h>
#include <syslog.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_DEBUG1 8
#define LOG_DEBUG2 9
#define LOG_DEBUG3 10

/* Destinations (vk_logDestination). */
#define VK_LOGDEST_SYSLOG 0
#define VK_LOGDEST_FILE 1
#define VK_LOGDEST_STDERR 2

/* Log class bits of logclass. */
#define LC_SCHED 0x00000001u
#define LC_EXEC 0x00000002u
#define LC_TRACE 0x00000004u
#define LC_COMM 0x00000008u
#define LC_XDR 0x00000010u
#define LC_CHKPNT 0x00000020u
#define LC_FILE 0x00000080u
#define LC_AFS 0x00000100u
#define LC_AUTH 0x00000200u
#define LC_HANG 0x00000400u
#define LC_MULTI 0x00000800u
#define LC_SIGNAL 0x00001000u
#define LC_DCE 0x00002000u
#define LC_PIM 0x00004000u
#define LC_MEMORY 0x00004000u
#define LC_SYS 0x00008000u
#define LC_JLIMIT 0x00010000u
#define LC_FAIR 0x00020000u
#define LC_PREEMPT 0x00040000u
#define LC_PEND 0x00080000u
#define LC_EEVENTD 0x00100000u
#define LC_LOADINDX 0x00200000u
#define LC_RESOURCE 0x00200000u
#define LC_JGRP 0x00400000u
#define LC_JARRAY 0x00800000u
#define LC_MPI 0x01000000u
#define LC_EHIB 0x02000000u
#define LC_M_LOG 0x04000000u
#define LC_RESREQ 0x04000000u
#define LC_PERFM 0x08000000u
#define LC_DLOG 0x10000000u
#define LC_ADVRSV 0x10000000u
#define LC_HPC 0x20000000u
#define LC_XDRVERSION 0x80000000u

/* Size of the class flag array. */
#define VK_LOGCLASS_FLAGS 1024

/* The log class word, shared by every part of the libraries. */
extern unsigned int logclass;
/* Byte i is '1' when class number i is on (see getLogClass_). */
extern char logclassFlags[VK_LOGCLASS_FLAGS];
/* Timing level set by getLogClass_. */
extern int timinglevel;

/* Opens the log. ident may be a path; its part after the last '/' is used.
 * toStderr non-zero selects standard error. Otherwise the file
 * "<logDir>/<ident>.log.<host>" is used when it can be opened (or created),
 * else the same name in the temporary directory, else the system log.
 * maskName is a mask name as for getLogMask (null: LOG_WARNING); an invalid
 * one is reported at LOG_ERR once the log is open. */
void _vk_openlog(const char *ident, const char *logDir, int toStderr,
                 const char *maskName);

/* Open the query log "<logDir>/<ident>.querylog.<host>" and the performance
 * log "<logDir>/<ident>.perflog.<host>" by the same rules (temporary
 * directory fallback). They do not change the destination of vk_syslog. */
void _vk_openqlog(const char *ident, const char *logDir, const char *maskName);
void _vk_openperflog(const char *ident, const char *logDir,
                     const char *maskName);

/* Writes one message when level is in the mask. format is printf-style and
 * may also hold %m (text of errno at entry), %M (vk_sysmsg()) and %k (as
 * %m); only the first such directive is expanded. errno is preserved. */
void vk_syslog(int level, const char *format, ...);
void vk_vsyslog(int level, const char *format, va_list ap);

/* Write one line to the query log / performance log when one is open. */
void vk_querylog(const char *format, ...);
void vk_perflog(int level, const char *format, ...);

/* The mask for a mask name (see the mask table in vklog.cc). *message is set
 * to a warning text in static storage for LOG_TRACE and unknown names, else
 * to null. message may be null. */
int getLogMask(char **message, const char *maskName);

/* Clears the class word and flag array, then sets them from the blank-
 * separated class names of classList ("LC_TRACE LC2_COMM"); unknown words
 * are ignored. timingLevel, when an integer, becomes timinglevel, else 0.
 * The new class word is handed to the name service (setNsLogClass_).
 * Returns 0. */
int getLogClass_(const char *classList, const char *timingLevel);

/* Rotation of path when it is larger than maxSizeMB megabytes: backups
 * "<path>.1" .. "<path>.<maxBackups>", the oldest dropped. *lastCheck is set
 * to the current time. Nothing happens unless both limits are positive and
 * the file exists. Returns 1 when rotated, else 0. vk_rotatelog applies the
 * log state's limits to the current log file. */
int vk_rotatelog_r(const char *path, int maxSizeMB, int maxBackups,
                   time_t *lastCheck);
int vk_rotatelog(void);
/* Sets the rotation limits of the log file (both 0: rotation off). */
void vk_setLogRotation(int maxSizeMB, int maxBackups);

/* The owner to give to log files created while running as root: from
 * ORN_LOGFILE_OWNER / VEK_LOGFILE_OWNER, else the owner of orn.conf (unless
 * VEK_ENABLE_ORN is "n"), else of vek.conf. 0, or -1 when none is found. */
int getAdminID(uid_t *uid, gid_t *gid);

/* Records the version text written in each log line. */
void setLogVersion(const char *version);
/* The version text (never null). */
const char *getLogVersion(void);

/* Current state, for callers and tests. */
int vk_logDestination(void);
int vk_logMask(void);
/* Path of the log file in use, "" when none. */
const char *vk_logFilePath(void);

/* Critical section around each write. Empty: the libraries are used from one
 * thread. */
void critSectInit_(void);
void critSectEnter_(void);
void critSectLeave_(void);

/* ---- Hooks -------------------------------------------------------------- */

/* Facts the log needs from higher layers, installed by the configuration
 * environment once it knows them. A null member (or a null env) keeps the
 * built-in default: tempDir: $TMPDIR when it names a directory, else "/tmp";
 * hostName: the local host's official name (vk_getmyhostname2);
 * ornMode: 0; stripUserDomain: the name itself. */
struct vkLogEnv {
  const char *(*tempDir)(void);
  const char *(*hostName)(void);
  int (*ornMode)(void);
  const char *(*stripUserDomain)(const char *name);
};
void vk_setLogEnv(const struct vkLogEnv *env);

/* Clock of the log (seconds): vk_env()->now. The system log and the host
 * name's default also come from vk_env(). */
time_t vk_logNow_(void);

/* The class word as the name service sees it. getLogClass_ sets it; the name
 * service reads it for its own debug output. */
void setNsLogClass_(unsigned int classWord);
unsigned int getNsLogClass_(void);

/* Returns the log to its initial closed state (destination system log, no
 * file, mask LOG_WARNING, no classes). For tests and re-initialisation. */
void vk_resetlog_(void);

#ifdef __cplusplus
}
#endif

#endif
