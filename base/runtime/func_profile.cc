#include "base/runtime/func_profile.h"

#include <pthread.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime/func_profile_testing.h"
#include "base/runtime/hash_table.h"
#include "base/runtime/strutil.h"
#include "base/runtime/vk_env.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

std::atomic<bool> funcProfileOn_{false};

namespace {

// Minimum fields of a new record start here, above any int microsecond count
// a single call can reach in practice.
constexpr long long kMinStart = 2147483648LL;
// Requested size of each thread's record table.
constexpr int kRecordTabSize = 1000;

// Real, user and system time in microseconds.
struct Stamp {
  long long real = 0;
  long long user = 0;
  long long sys = 0;
};

struct Frame {
  const void *fn;
  Stamp start;  // taken when the profiler handed control back to the function
};

// Statistics of one call stack of one thread.
struct StackRecord {
  std::vector<const void *> stack;  // outermost first
  int calls = 0;
  long long rmin = kMinStart, rmax = 0, rtotal = 0;
  long long umin = kMinStart, umax = 0, utotal = 0;
  long long smin = kMinStart, smax = 0, stotal = 0;
};

struct ThreadData {
  long tid = 0;
  std::vector<Frame> stack;
  // Entries whose frame could not be pushed (memory ran out); the matching
  // leaves pop nothing, so the stack stays paired with the caller's calls.
  long lostFrames = 0;
  hTab *records = nullptr;  // key: "%p#" per frame, outermost first
};

struct Overhead {
  int count = 0;
  double rtimeMs = 0, utimeMs = 0, stimeMs = 0;
};

// Process-wide profiler state, created by the first enabling funcProfile_init
// and kept until exit. `lock` guards everything below it except the atomics;
// `namesLock` guards the name table, which the dump reads without `lock` while
// it formats lines. Neither lock is taken while the other is held, except by
// the fork handlers.
struct Profiler {
  std::mutex lock;
  funcProfileLogFunc log = nullptr;
  int interval = FUNC_PROFILE_DEFAULT_INTERVAL;
  float threshold = FUNC_PROFILE_DEFAULT_THRESHOLD;
  int logLevel = FUNC_PROFILE_DEFAULT_LOG_LEVEL;
  hTab threads{};             // ThreadData by "%ld" of the thread id
  ThreadData *last = nullptr;  // the thread seen last, to skip the lookup
  time_t periodStart = 0;
  Overhead overhead;
  bool dumperRunning = false;
  bool stopDumper = false;
  pthread_t dumper{};
  std::condition_variable wakeDumper;

  std::mutex namesLock;
  hTab names{};  // strdup'd names by "%p" of the function address

  std::atomic<int> timeLevel{FUNC_PROFILE_DEFAULT_TIME_LEVEL};
  std::atomic<pid_t> pid{0};  // process that enabled the profiler
};

Profiler g;

thread_local long t_tid = 0;

long thread_id() {
  if (t_tid == 0) t_tid = static_cast<long>(syscall(SYS_gettid));
  return t_tid;
}

// Per-thread CPU time; tests replace it to get exact figures.
int thread_cpu_us(long long *user, long long *sys) {
  struct rusage ru {};
  if (getrusage(RUSAGE_THREAD, &ru) != 0) return -1;
  *user = ru.ru_utime.tv_sec * 1000000LL + ru.ru_utime.tv_usec;
  *sys = ru.ru_stime.tv_sec * 1000000LL + ru.ru_stime.tv_usec;
  return 0;
}
int (*g_cpuClock)(long long *, long long *) = thread_cpu_us;

Stamp stamp() {
  Stamp s;
  struct timeval tv {};
  if (vk_env()->nowTv(&tv) == 0) s.real = tv.tv_sec * 1000000LL + tv.tv_usec;
  if (g_cpuClock(&s.user, &s.sys) != 0) s.user = s.sys = 0;
  return s;
}

void add_overhead(const Stamp &from, const Stamp &to) {
  g.overhead.rtimeMs += static_cast<double>(to.real - from.real) / 1000.0;
  g.overhead.utimeMs += static_cast<double>(to.user - from.user) / 1000.0;
  g.overhead.stimeMs += static_cast<double>(to.sys - from.sys) / 1000.0;
}

struct LevelName {
  const char *name;
  int level;
};
constexpr LevelName kLevels[] = {
    {"LOG_EMERG", LOG_EMERG},   {"LOG_ALERT", LOG_ALERT},
    {"LOG_CRIT", LOG_CRIT},     {"LOG_ERR", LOG_ERR},
    {"LOG_WARNING", LOG_WARNING}, {"LOG_NOTICE", LOG_NOTICE},
    {"LOG_INFO", LOG_INFO},     {"LOG_DEBUG", LOG_DEBUG},
    {"LOG_DEBUG1", LOG_DEBUG1}, {"LOG_DEBUG2", LOG_DEBUG2},
    {"LOG_DEBUG3", LOG_DEBUG3},
};

const char *level_name(int level) {
  for (const LevelName &l : kLevels) {
    if (l.level == level) return l.name;
  }
  return nullptr;
}

void free_record(void *data) { delete static_cast<StackRecord *>(data); }

void free_records(hTab *records) {
  if (records == nullptr) return;
  h_freeTab_(records, free_record);
  delete records;
}

// A fresh, empty record table, or null when memory runs out.
hTab *new_records() {
  hTab *tab = new (std::nothrow) hTab{};
  if (tab == nullptr) return nullptr;
  h_initTab_(tab, kRecordTabSize);
  if (!h_tabReady_(tab)) {
    delete tab;
    return nullptr;
  }
  return tab;
}

void free_thread(void *data) {
  auto *td = static_cast<ThreadData *>(data);
  free_records(td->records);
  delete td;
}

void free_all_threads() {
  h_freeTab_(&g.threads, free_thread);
  g.last = nullptr;
}

// The calling thread's data, created on first use when create is set. Null
// when absent or when memory runs out. Caller holds g.lock.
ThreadData *thread_data(bool create) {
  const long tid = thread_id();
  if (g.last != nullptr && g.last->tid == tid) return g.last;
  char key[32];
  std::snprintf(key, sizeof key, "%ld", tid);
  hEnt *ent = create ? h_addEnt_(&g.threads, key, nullptr) : h_getEnt_(&g.threads, key);
  if (ent == nullptr) return nullptr;
  if (ent->entryData == nullptr) {
    auto *td = new (std::nothrow) ThreadData;
    if (td != nullptr) td->records = new_records();
    if (td == nullptr || td->records == nullptr) {
      delete td;
      h_delEnt_(&g.threads, ent);
      return nullptr;
    }
    td->tid = tid;
    ent->entryData = td;
  }
  g.last = static_cast<ThreadData *>(ent->entryData);
  return g.last;
}

// Adds the call that just ended (the top frame) to the record of the whole
// current stack. Caller holds g.lock.
void account_call(ThreadData *td, const Stamp &end) {
  std::string key;
  char frame[32];
  for (const Frame &f : td->stack) {
    std::snprintf(frame, sizeof frame, "%p#", f.fn);
    key += frame;
  }
  int isNew = 0;
  hEnt *ent = h_addEnt_(td->records, key.c_str(), &isNew);
  if (ent == nullptr) return;
  if (ent->entryData == nullptr) {
    auto *rec = new (std::nothrow) StackRecord;
    if (rec == nullptr) {
      h_delEnt_(td->records, ent);
      return;
    }
    for (const Frame &f : td->stack) rec->stack.push_back(f.fn);
    ent->entryData = rec;
  }
  auto *rec = static_cast<StackRecord *>(ent->entryData);
  const Stamp &start = td->stack.back().start;
  auto update = [](long long elapsed, long long &mn, long long &mx, long long &total) {
    total += elapsed;
    if (elapsed > mx) mx = elapsed;
    if (elapsed < mn) mn = elapsed;
  };
  update(end.real - start.real, rec->rmin, rec->rmax, rec->rtotal);
  update(end.user - start.user, rec->umin, rec->umax, rec->utotal);
  update(end.sys - start.sys, rec->smin, rec->smax, rec->stotal);
  rec->calls += 1;
}

// "a#b#c" from the registered names, "<?>" for a function never named.
std::string stack_names(const StackRecord &rec) {
  std::string out;
  std::lock_guard<std::mutex> hold(g.namesLock);
  char key[32];
  for (size_t i = 0; i < rec.stack.size(); ++i) {
    std::snprintf(key, sizeof key, "%p", rec.stack[i]);
    hEnt *ent = h_tabReady_(&g.names) ? h_getEnt_(&g.names, key) : nullptr;
    if (i > 0) out += '#';
    out += ent != nullptr ? static_cast<const char *>(ent->entryData) : "<?>";
  }
  return out;
}

// The innermost name of a stack_names text.
std::string_view innermost_name(std::string_view names) {
  const size_t hash = names.rfind('#');
  return hash == std::string_view::npos ? names : names.substr(hash + 1);
}

struct TakenTable {
  long tid;
  hTab *records;
};

// Writes one line per record of the taken tables that reaches the limit.
void write_records(const std::vector<TakenTable> &taken, funcProfileLogFunc log, int level,
                   double limitMs, time_t start, time_t end) {
  for (const TakenTable &t : taken) {
    hIter iter;
    for (hEnt *ent = h_firstEnt_(t.records, &iter); ent != nullptr; ent = h_nextEnt_(&iter)) {
      const auto *r = static_cast<const StackRecord *>(ent->entryData);
      if (r == nullptr || r->calls <= 0) continue;
      if (static_cast<double>(r->rtotal) / 1000.0 < limitMs) continue;
      const long long perAvg = static_cast<long long>(r->calls) * 1000;
      const std::string names = stack_names(*r);
      const std::string_view innermost = innermost_name(names);
      log(level,
          "PROFILE \"%.*s\": %d %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %d \"%s\"",
          static_cast<int>(innermost.size()), innermost.data(), r->calls, static_cast<long>(r->rmin / 1000),
          static_cast<long>(r->rmax / 1000), static_cast<long>(r->rtotal / perAvg),
          static_cast<long>(r->rtotal / 1000), static_cast<long>(r->umin / 1000),
          static_cast<long>(r->umax / 1000), static_cast<long>(r->utotal / perAvg),
          static_cast<long>(r->utotal / 1000), static_cast<long>(r->smin / 1000),
          static_cast<long>(r->smax / 1000), static_cast<long>(r->stotal / perAvg),
          static_cast<long>(r->stotal / 1000), static_cast<long>(start), static_cast<long>(end),
          t.tid, static_cast<int>(r->stack.size()), names.c_str());
    }
  }
}

void *dump_thread_main(void *) {
  std::unique_lock<std::mutex> hold(g.lock);
  while (!g.stopDumper) {
    const auto period = std::chrono::seconds(g.interval);
    if (g.wakeDumper.wait_for(hold, period, [] { return g.stopDumper; })) break;
    hold.unlock();
    funcProfile_dump();
    hold.lock();
  }
  return nullptr;
}

// fork: the child has no dump thread and must not find a lock held by a
// thread that does not exist there; it sees the profiler off. The two locks
// are taken in this order only here, and nothing waits for `lock` while it
// holds `namesLock`.
void before_fork() {
  g.lock.lock();
  g.namesLock.lock();
}
void after_fork_parent() {
  g.namesLock.unlock();
  g.lock.unlock();
}
void after_fork_child() {
  funcProfileOn_.store(false, std::memory_order_relaxed);
  g.dumperRunning = false;
  g.last = nullptr;
  t_tid = 0;
  // A dump thread may have been waiting on the condition variable; it does
  // not exist here, so a later enabling starts from a fresh one.
  new (&g.wakeDumper) std::condition_variable();
  g.namesLock.unlock();
  g.lock.unlock();
}

bool parse_int(std::string_view text, int *out) {
  long v = 0;
  if (!vk_parseLong(std::string(text).c_str(), &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parse_threshold(std::string_view text, float *out) {
  std::string s(text);
  char *end = nullptr;
  float v = std::strtof(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || !std::isfinite(v) || v < 0.0f || v >= 1.0f) return false;
  *out = v;
  return true;
}

// Words of a configuration value: runs of characters other than '[', ']',
// blank and tab.
std::vector<std::string_view> config_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find_first_not_of("[] \t", i);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of("[] \t", start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    i = end;
  }
  return words;
}

// The KEY VALUE pairs of a profiler configuration into settings. 0, or -1
// with *err set. Throws std::bad_alloc when memory runs out.
int parse_config_words(const char *text, funcProfileSettings *settings, const char **err) {
  const std::vector<std::string_view> words = config_words(text);
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string_view key = words[i];
    if (i + 1 >= words.size()) {
      *err = "cannot parse this expression";
      return -1;
    }
    const std::string_view value = words[i + 1];
    if (key == "TIME_LEVEL") {
      if (!parse_int(value, &settings->timeLevel) || settings->timeLevel <= 0) {
        *err = "TIME_LEVEL must be an integer greater than 0";
        return -1;
      }
      settings->given |= FUNC_PROFILE_TIME_LEVEL;
    } else if (key == "INTERVAL") {
      if (!parse_int(value, &settings->interval) || settings->interval <= 0) {
        *err = "INTERVAL must be an integer (seconds) greater than 0";
        return -1;
      }
      settings->given |= FUNC_PROFILE_INTERVAL;
    } else if (key == "THRESHOLD") {
      if (!parse_threshold(value, &settings->threshold)) {
        *err = "THRESHOLD must be a number less than 1.0, and no less than 0.0";
        return -1;
      }
      settings->given |= FUNC_PROFILE_THRESHOLD;
    } else if (key == "LOG_LEVEL") {
      bool known = false;
      for (const LevelName &l : kLevels) {
        if (value == l.name) {
          settings->logLevel = l.level;
          known = true;
        }
      }
      if (!known) {
        *err = "unknown value for LOG_LEVEL";
        return -1;
      }
      settings->given |= FUNC_PROFILE_LOG_LEVEL;
    } else {
      *err = "cannot parse this expression";
      return -1;
    }
  }
  return 0;
}

bool settings_valid(const funcProfileSettings &s) {
  if ((s.given & FUNC_PROFILE_TIME_LEVEL) && s.timeLevel < 0) return false;
  // An interval of 0 would make the dump thread dump without pause.
  if ((s.given & FUNC_PROFILE_INTERVAL) && s.interval <= 0) return false;
  if ((s.given & FUNC_PROFILE_THRESHOLD) &&
      !(std::isfinite(s.threshold) && s.threshold >= 0.0f && s.threshold < 1.0f))
    return false;
  if ((s.given & FUNC_PROFILE_LOG_LEVEL) && level_name(s.logLevel) == nullptr) return false;
  return true;
}

// First enabling in this process: records inherited from a parent process
// are dropped, the tables and the period start afresh, the dump thread runs.
// Caller holds g.lock. Returns the error number of pthread_create, or 0.
int start_profiler() {
  static std::once_flag atforkOnce;
  std::call_once(atforkOnce, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
  free_all_threads();
  h_initTab_(&g.threads, 0);
  if (!h_tabReady_(&g.threads)) return ENOMEM;
  g.overhead = Overhead{};
  g.periodStart = vk_env()->now();
  g.stopDumper = false;
  int rc = pthread_create(&g.dumper, nullptr, dump_thread_main, nullptr);
  if (rc != 0) return rc;
  g.dumperRunning = true;
  return 0;
}

}  // namespace

extern "C" {

int funcProfile_parseConfig(const char *text, struct funcProfileSettings *settings,
                            const char **errorText) {
  const char *dummy = nullptr;
  const char **err = errorText != nullptr ? errorText : &dummy;
  *err = nullptr;
  if (settings == nullptr) {
    *err = "cannot parse this expression";
    return -1;
  }
  *settings = funcProfileSettings{0, 0, FUNC_PROFILE_DEFAULT_TIME_LEVEL, FUNC_PROFILE_DEFAULT_INTERVAL,
                                  FUNC_PROFILE_DEFAULT_THRESHOLD, FUNC_PROFILE_DEFAULT_LOG_LEVEL};
  if (text == nullptr) {
    *err = "cannot parse this expression";
    return -1;
  }
  if (strcasecmp(text, "n") == 0) return 0;
  settings->enabled = 1;
  if (strcasecmp(text, "y") == 0) return 0;

  try {
    return parse_config_words(text, settings, err);
  } catch (const std::bad_alloc &) {
    vkerrno = VKE_MALLOC;
    *err = "cannot parse this expression";
    return -1;
  }
}

int funcProfile_init(const struct funcProfileSettings *settings, funcProfileLogFunc logFunc) {
  static const char fn[] = "funcProfile_init";
  funcProfileLogFunc log = logFunc != nullptr ? logFunc : vk_syslog;
  if (settings == nullptr) {
    vkerrno = VKE_BAD_ARGS;
    log(LOG_DEBUG, "%s: function called with NULL input", fn);
    return -1;
  }
  if (!settings->enabled) {
    if (funcProfile_enabled()) {
      log(LOG_WARNING, "%s: You must restart the process to disable function profiling", fn);
      return -1;
    }
    log(LOG_INFO, "%s: function profiler is not enabled", fn);
    return 0;
  }
  if (!settings_valid(*settings)) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }

  int timeLevel, interval, logLevel;
  float threshold;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    if (g.pid.load() != getpid()) {
      const int rc = start_profiler();
      if (rc != 0) {
        log(LOG_ERR, "%s: cannot start the profile dump thread: %s", fn, std::strerror(rc));
        return -1;
      }
      g.pid.store(getpid());
    }
    if (settings->given & FUNC_PROFILE_TIME_LEVEL) g.timeLevel.store(settings->timeLevel);
    if (settings->given & FUNC_PROFILE_INTERVAL) g.interval = settings->interval;
    if (settings->given & FUNC_PROFILE_THRESHOLD) g.threshold = settings->threshold;
    if (settings->given & FUNC_PROFILE_LOG_LEVEL) g.logLevel = settings->logLevel;
    g.log = log;
    timeLevel = g.timeLevel.load();
    interval = g.interval;
    threshold = g.threshold;
    logLevel = g.logLevel;
    funcProfileOn_.store(true);
  }
  log(LOG_INFO,
      "%s: function profiler initialized with TIME_LEVEL=<%d>, INTERVAL=<%d>, THRESHOLD=<%f>, "
      "LOG_LEVEL=<%s>",
      fn, timeLevel, interval, static_cast<double>(threshold), level_name(logLevel));
  return 0;
}

int funcProfile_enabled(void) {
  return funcProfileOn_.load(std::memory_order_relaxed) && g.pid.load() == getpid();
}

int funcProfile_trackTime(int level) {
  return funcProfile_on_() && g.timeLevel.load(std::memory_order_relaxed) > level;
}

void funcProfile_enterFunc(const void *functionAddress) {
  if (!funcProfile_on_()) return;
  try {
    const Stamp begin = stamp();
    std::lock_guard<std::mutex> hold(g.lock);
    ThreadData *td = thread_data(true);
    if (td == nullptr) return;
    if (td->lostFrames > 0) {
      ++td->lostFrames;
      return;
    }
    if (td->stack.size() == td->stack.capacity()) td->stack.reserve(td->stack.capacity() * 2 + 100);
    td->stack.push_back(Frame{functionAddress, {}});
    const Stamp end = stamp();
    td->stack.back().start = end;
    g.overhead.count += 1;
    add_overhead(begin, end);
  } catch (...) {
    // Only memory can run out here; the frame is lost and its leave must
    // pop nothing.
    try {
      std::lock_guard<std::mutex> hold(g.lock);
      if (ThreadData *td = thread_data(false)) ++td->lostFrames;
    } catch (...) {
    }
  }
}

void funcProfile_leaveFunc(void) {
  if (!funcProfile_on_()) return;
  try {
    const Stamp begin = stamp();
    std::lock_guard<std::mutex> hold(g.lock);
    ThreadData *td = thread_data(false);
    if (td == nullptr) return;
    if (td->lostFrames > 0) {
      --td->lostFrames;
      return;
    }
    if (td->stack.empty()) return;  // a leave without its enter
    account_call(td, begin);
    td->stack.pop_back();
    add_overhead(begin, stamp());
  } catch (...) {
    // Building the stack key ran out of memory: the call is not counted.
  }
}

int funcProfile_registerName(const void *functionAddress, const char *name) {
  if (functionAddress == nullptr || name == nullptr) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  std::lock_guard<std::mutex> hold(g.namesLock);
  if (!h_tabReady_(&g.names)) h_initTab_(&g.names, 0);
  char key[32];
  std::snprintf(key, sizeof key, "%p", functionAddress);
  hEnt *ent = h_addEnt_(&g.names, key, nullptr);
  if (ent == nullptr) return -1;
  char *copy = strdup(name);
  if (copy == nullptr) {
    vkerrno = VKE_MALLOC;
    if (ent->entryData == nullptr) h_delEnt_(&g.names, ent);
    return -1;
  }
  std::free(ent->entryData);
  ent->entryData = copy;
  return 0;
}

void funcProfile_enterNamed(const char *name) {
  if (!funcProfile_on_()) return;
  bool named = false;
  {
    std::lock_guard<std::mutex> hold(g.namesLock);
    char key[32];
    std::snprintf(key, sizeof key, "%p", static_cast<const void *>(name));
    named = h_tabReady_(&g.names) && h_getEnt_(&g.names, key) != nullptr;
  }
  if (!named) funcProfile_registerName(name, name);
  funcProfile_enterFunc(name);
}

int funcProfile_dump(void) {
  static const char fn[] = "funcProfile_dump";
  if (!funcProfile_enabled()) return -1;
  std::vector<TakenTable> taken;
  funcProfileLogFunc log;
  int level;
  double limitMs;
  time_t start, end;
  Overhead spent;
  bool reportOverhead;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    end = vk_env()->now();
    start = g.periodStart;
    limitMs = static_cast<double>(g.threshold) * static_cast<double>(end - start) * 1000.0;
    try {
      taken.reserve(static_cast<size_t>(g.threads.entryCount));
    } catch (...) {
      return 0;  // nothing detached: the records stay for the next dump
    }
    hIter iter;
    for (hEnt *ent = h_firstEnt_(&g.threads, &iter); ent != nullptr; ent = h_nextEnt_(&iter)) {
      auto *td = static_cast<ThreadData *>(ent->entryData);
      if (td->stack.empty()) {
        taken.push_back(TakenTable{td->tid, td->records});
        td->records = nullptr;
        if (g.last == td) g.last = nullptr;
        h_rmEnt_(&g.threads, ent);
        delete td;
        continue;
      }
      hTab *fresh = new_records();
      if (fresh == nullptr) continue;  // keeps its records until the next dump
      taken.push_back(TakenTable{td->tid, td->records});
      td->records = fresh;
    }
    spent = g.overhead;
    reportOverhead = spent.rtimeMs > limitMs;
    g.overhead = Overhead{};
    g.periodStart = end;
    log = g.log;
    level = g.logLevel;
  }
  if (reportOverhead) {
    log(level, "%s: profiling overhead: count=%d rtime=%f utime=%f stime=%f", fn, spent.count,
        spent.rtimeMs, spent.utimeMs, spent.stimeMs);
  }
  try {
    write_records(taken, log, level, limitMs, start, end);
  } catch (...) {
    // Out of memory while formatting names: the remaining lines are lost.
  }
  for (const TakenTable &t : taken) free_records(t.records);
  return 0;
}

void funcProfile_clear(void) {
  if (!funcProfile_enabled()) return;
  std::lock_guard<std::mutex> hold(g.lock);
  hIter iter;
  for (hEnt *ent = h_firstEnt_(&g.threads, &iter); ent != nullptr; ent = h_nextEnt_(&iter)) {
    auto *td = static_cast<ThreadData *>(ent->entryData);
    hTab *fresh = new_records();
    if (fresh == nullptr) {
      h_freeTab_(td->records, free_record);
      h_initTab_(td->records, kRecordTabSize);
      continue;
    }
    free_records(td->records);
    td->records = fresh;
  }
  g.overhead = Overhead{};
  g.periodStart = vk_env()->now();
}

void funcProfile_reset_(void) {
  bool join;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    funcProfileOn_.store(false);
    join = g.dumperRunning;
    g.stopDumper = true;
    g.dumperRunning = false;
  }
  g.wakeDumper.notify_all();
  if (join) pthread_join(g.dumper, nullptr);
  std::lock_guard<std::mutex> hold(g.lock);
  free_all_threads();
  g.pid.store(0);
  g.log = nullptr;
  g.interval = FUNC_PROFILE_DEFAULT_INTERVAL;
  g.threshold = FUNC_PROFILE_DEFAULT_THRESHOLD;
  g.logLevel = FUNC_PROFILE_DEFAULT_LOG_LEVEL;
  g.timeLevel.store(FUNC_PROFILE_DEFAULT_TIME_LEVEL);
  g.overhead = Overhead{};
  std::lock_guard<std::mutex> names(g.namesLock);
  h_freeTab_(&g.names, nullptr);
}

void funcProfile_setCpuClock_(int (*clock)(long long *userUs, long long *sysUs)) {
  g_cpuClock = clock != nullptr ? clock : thread_cpu_us;
}

}  // extern "C"
