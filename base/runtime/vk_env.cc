/*
 * Builds the production environment record from C library calls and keeps one process-wide copy of
 * it. Small adapters stand in where a library signature differs from the record's member type.
 * vk_env hands out the address of that copy. vk_setEnv overwrites it, so callers see a swap on
 * their next read.
 */
#include "base/runtime/vk_env.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/runtime/vk_env_testing.h"

namespace {

long long monotonic_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds scale to milliseconds and the nanoseconds truncate: 2 s plus 999999999 ns gives
  // 2999.
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 1500 ms splits into 1 s and 500000000 ns. The remaining time is discarded, so a signal ends the
// sleep early.
void sleep_ms(unsigned ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
}

int now_tv(struct timeval *tv) { return gettimeofday(tv, nullptr); }
time_t now() { return time(nullptr); }
void syslog_text(int priority, const char *text) { ::syslog(priority, "%s", text); }
int fcntl_int(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
// The cast lets this int-taking adapter fit the record's getrlimit member.
int getrlimit_int(int resource, struct rlimit *limit) {
  return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}
int getitimer_int(int which, struct itimerval *value) {
  return ::getitimer(static_cast<__itimer_which_t>(which), value);
}
int setitimer_int(int which, const struct itimerval *value, struct itimerval *old) {
  return ::setitimer(static_cast<__itimer_which_t>(which), value, old);
}

// Initialized by position, so this order must match the member order of vkEnv.
const vkEnv kDefaultEnv = {
    now,
    now_tv,
    monotonic_ms,
    sleep_ms,
    ::socket,
    ::bind,
    ::connect,
    ::listen,
    ::accept,
    ::read,
    ::write,
    ::sendto,
    ::recvfrom,
    ::poll,
    ::select,
    ::close,
    ::getaddrinfo,
    ::freeaddrinfo,
    ::getnameinfo,
    ::gethostname,
    ::openlog,
    syslog_text,
    ::setlogmask,
    ::closelog,
    ::setsockopt,
    fcntl_int,
    getrlimit_int,
    ::fork,
    ::pipe,
    ::kill,
    ::waitpid,
    ::getpid,
    ::sigaction,
    ::sigprocmask,
    getitimer_int,
    setitimer_int,
};

// The record in use; a copy so tests can install records they build on the
// stack. Written only by vk_setEnv.
vkEnv g_env = kDefaultEnv;

}  // namespace

extern "C" const vkEnv *vk_env(void) { return &g_env; }

extern "C" const vkEnv *vk_defaultEnv(void) { return &kDefaultEnv; }

// The record is copied, so the caller's may go out of scope.
extern "C" void vk_setEnv(const vkEnv *env) { g_env = env != nullptr ? *env : kDefaultEnv; }
