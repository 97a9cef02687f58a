#ifndef VEK_BASE_RUNTIME_FUNC_PROFILE_H
#define VEK_BASE_RUNTIME_FUNC_PROFILE_H

/* Function profiler of the client libraries.
 *
 * Off unless funcProfile_init is called with an enabling configuration; this
 * program never calls it, so instrumented code pays one predictable branch
 * per entry and one per exit. While it is on, the profiler keeps per thread
 * a stack of the instrumented functions being executed and, per distinct
 * call stack, counts calls and accumulates real, user and system time
 * (minimum, maximum, total). A dump thread started by the first enabling
 * writes the records every INTERVAL seconds through the log function, one
 * `PROFILE` line per call stack, and starts a new period. A child created by
 * fork sees the profiler as off.
 *
 * Instrumenting a function (C++):
 *
 *     #include "base/runtime/func_profile.h"
 *
 *     int call_server(...) {
 *       VK_PROFILE_SCOPE("call_server");
 *       ...
 *       {
 *         VK_PROFILE_SCOPE("call_server:server_connect");
 *         ... connect ...
 *       }
 *       ...
 *     }
 *
 * VK_PROFILE_SCOPE(name) declares a guard that enters the profiler at that
 * point and leaves it when the enclosing block ends, on every return path.
 * The name is a string literal; the address of a private copy of it is the
 * function's identity, and the literal is what the dump prints for it. Use
 * each name at one place only. With the profiler off the guard reads one
 * flag and does nothing else. funcProfile_enterFunc / funcProfile_leaveFunc
 * are the underlying calls for code that cannot use a guard; they must be
 * paired exactly.
 *
 * Thread safety: every function may be called from any thread. One mutex
 * guards the tables and the overhead account; the dump thread holds it only
 * while it detaches the tables and writes the lines without it. */

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

/* Bits of funcProfileSettings.given: which values the configuration set. */
#define FUNC_PROFILE_TIME_LEVEL 0x1u
#define FUNC_PROFILE_INTERVAL 0x2u
#define FUNC_PROFILE_THRESHOLD 0x4u
#define FUNC_PROFILE_LOG_LEVEL 0x8u

/* Defaults of the values a configuration leaves out. */
#define FUNC_PROFILE_DEFAULT_TIME_LEVEL 5
#define FUNC_PROFILE_DEFAULT_INTERVAL 300
#define FUNC_PROFILE_DEFAULT_THRESHOLD 0.01f
#define FUNC_PROFILE_DEFAULT_LOG_LEVEL 6 /* LOG_INFO */

struct funcProfileSettings {
  int enabled;        /* non-zero: the configuration switches the profiler on */
  unsigned int given; /* FUNC_PROFILE_* bits of the values below that were set */
  int timeLevel;      /* funcProfile_trackTime(level) is true for level < this */
  int interval;       /* seconds between two dumps of the dump thread */
  float threshold;    /* share of a period below which a stack is not shown */
  int logLevel;       /* level of the dump lines */
};

/* Receives every message of the profiler; vk_syslog by default. */
typedef void (*funcProfileLogFunc)(int level, const char *format, ...);

/* Parses a profiler configuration value into *settings (which starts from
 * the defaults with no value given). "n" (any case) switches the profiler
 * off, "y" (any case) on with defaults; any other text switches it on and
 * is read as key/value pairs separated by '[', ']' and blanks:
 * "TIME_LEVEL[3] INTERVAL[60]". Keys: TIME_LEVEL and INTERVAL (integers
 * above 0), THRESHOLD (0.0 <= value < 1.0), LOG_LEVEL (a level name,
 * "LOG_EMERG" .. "LOG_DEBUG3").
 * Returns 0 and sets *errorText to null; on error returns -1 and points
 * *errorText at a static text naming the fault. errorText may be null. */
int funcProfile_parseConfig(const char *text,
                            struct funcProfileSettings *settings,
                            const char **errorText);

/* Switches the profiler on with the given values of settings (values not
 * given keep their current setting, the defaults at first; a new INTERVAL
 * applies from the dump thread's next wait). logFunc receives
 * the messages (null: vk_syslog). The first enabling in a process creates
 * the tables, starts the period and the dump thread.
 * Returns 0; -1 for null settings, for values out of range (negative
 * TIME_LEVEL, INTERVAL not above 0, THRESHOLD outside [0, 1), unknown
 * LOG_LEVEL), for a request to switch off a profiler that is on (it stays
 * on until the process ends) and when the dump thread cannot be started. */
int funcProfile_init(const struct funcProfileSettings *settings,
                     funcProfileLogFunc logFunc);

/* True when the profiler is on in this process. */
int funcProfile_enabled(void);

/* True when the profiler is on and its TIME_LEVEL is above level: code that
 * times finer steps asks this first. */
int funcProfile_trackTime(int level);

/* Entry to and exit from an instrumented function; no effect when off.
 * Every enter must be matched by one leave on the same thread. */
void funcProfile_enterFunc(const void *functionAddress);
void funcProfile_leaveFunc(void);

/* Names a function for the dump (the text is copied). A function never
 * named prints as "<?>". Returns 0, -1 for null arguments or when memory
 * runs out. Works whether or not the profiler is on. */
int funcProfile_registerName(const void *functionAddress, const char *name);

/* As funcProfile_enterFunc(name), naming the function by the text at name
 * on first use: the form behind VK_PROFILE_SCOPE. */
void funcProfile_enterNamed(const char *name);

/* Writes the records of the current period and starts a new one. Returns 0,
 * or -1 when the profiler is off. */
int funcProfile_dump(void);

/* Discards all records and the overhead account and starts a new period.
 * No effect when off. */
void funcProfile_clear(void);

#ifdef __cplusplus
}

/* The flag behind the guard; true only while the profiler is on in this
 * process. Read it through funcProfile_on_(). */
extern std::atomic<bool> funcProfileOn_;

inline bool funcProfile_on_() {
  return __builtin_expect(funcProfileOn_.load(std::memory_order_relaxed), 0);
}

/* Enters the profiler for name when it is on and leaves it when destroyed.
 * Whether it entered is remembered, so a profiler switched on in between
 * sees no unmatched leave. */
class FuncProfileGuard {
 public:
  explicit FuncProfileGuard(const char *name) : entered_(funcProfile_on_()) {
    if (entered_) funcProfile_enterNamed(name);
  }
  ~FuncProfileGuard() {
    if (entered_) funcProfile_leaveFunc();
  }
  FuncProfileGuard(const FuncProfileGuard &) = delete;
  FuncProfileGuard &operator=(const FuncProfileGuard &) = delete;

 private:
  bool entered_;
};

#define VK_PROFILE_CAT2_(a, b) a##b
#define VK_PROFILE_CAT_(a, b) VK_PROFILE_CAT2_(a, b)
/* A guard for the rest of the enclosing block; see the top of this file. */
#define VK_PROFILE_SCOPE(name)                                           \
  static constexpr char VK_PROFILE_CAT_(vkProfileName_, __LINE__)[] =    \
      name;                                                              \
  FuncProfileGuard VK_PROFILE_CAT_(vkProfileGuard_, __LINE__)(           \
      VK_PROFILE_CAT_(vkProfileName_, __LINE__))
#endif

#endif
