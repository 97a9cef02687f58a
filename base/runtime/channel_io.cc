// Transfers and waits on channels and plain descriptors: exact reads and
// writes, datagrams, readiness waits, the connect time-out and sleeps.
#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/runtime/channel.h"
#include "base/runtime/name_service.h"
#include "base/runtime/vk_env.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

namespace {

// Caps the loop passes of one exact transfer: short transfers and EINTR retries both count,
// because `continue` still runs the loop increment, and a transfer with bytes left when the count
// runs out fails.
constexpr int kMaxCalls = 3000;          // read/write calls of one exact transfer
// Only reads get this larger cap: a 4000000-byte read may take up to 300000 calls, a 3072000-byte
// read only 3000.
constexpr int kMaxCallsLarge = 300000;   // for reads above kLargeRead bytes
constexpr int kLargeRead = 3072000;
// fd_select hands descriptors from this value upward to poll() instead of select(), since an
// fd_set commonly holds only descriptors below 1024.
constexpr int kSelectLimit = 1024;       // descriptors from here are polled

// Cleared before each b_connect_ arms its timer and set by on_alarm, so an interrupted connect()
// is reported as ETIMEDOUT only when this alarm caused it.
volatile sig_atomic_t g_alarmFired = 0;

void on_alarm(int) { g_alarmFired = 1; }

// Every transfer entry point starts here. A channel is usable only when its number is in the
// table, its slot is not free and it holds a descriptor.
const chanData *open_channel(int chfd) {
  const chanData *c = chanGetData_(chfd);
  if (c == nullptr || c->state == CH_FREE || c->handle < 0) {
    vkerrno = VKE_BAD_CHAN;
    return nullptr;
  }
  return c;
}

// Waits for readability of fd for timeoutMs (> 0), or without limit.
// > 0 ready, 0 time-out, < 0 failure.
int wait_readable(int fd, int timeoutMs) {
  struct timeval tv {};
  // For example, 2500 ms gives tv_sec 2 and tv_usec 500000; a timeoutMs of 0 or less passes a null
  // time-out, so the wait has no limit.
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  return rd_select_(fd, timeoutMs > 0 ? &tv : nullptr);
}

// Multiplies in 64 bits so that seconds times 1000000 cannot overflow a 32-bit long.
long long timeval_us(const struct timeval &tv) {
  return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Writes exactly len bytes (at most kMaxCalls calls, EINTR retried). On a
// channel the bytes go out with MSG_NOSIGNAL: a peer that has gone away must
// fail the call with EPIPE, not end the process with SIGPIPE.
int write_fix(int fd, const char *buf, int len, bool socket) {
  const vkEnv *env = vk_env();
  int done = 0;
  for (int calls = 0; done < len && calls < kMaxCalls; ++calls) {
    const size_t left = static_cast<size_t>(len - done);
    // With a null address, sendto on a connected socket sends like send(). Plain descriptors use
    // write(), since MSG_NOSIGNAL applies only to sockets.
    const ssize_t n = socket ? env->sendto(fd, buf + done, left, MSG_NOSIGNAL, nullptr, 0)
                             : env->write(fd, buf + done, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      vkerrno = VKE_SOCK_SYS;
      return -1;
    }
    done += static_cast<int>(n);
  }
  if (done < len) {
    if (logclass & LC_COMM) {
      vk_syslog(LOG_DEBUG2, "b_write_fix(): sent %d bytes out of %d bytes", done, len);
    }
    vkerrno = VKE_SOCK_SYS;
    return -1;
  }
  return len;
}

}  // namespace

extern "C" {

int b_write_fix(int fd, const char *buf, int len) { return write_fix(fd, buf, len, false); }

// Unlike write_fix, this leaves vkerrno alone and reports failures through errno only; chanRead_
// turns them into VKE_SOCK_SYS.
int b_read_fix(int fd, char *buf, int len) {
  const vkEnv *env = vk_env();
  const int maxCalls = len > kLargeRead ? kMaxCallsLarge : kMaxCalls;
  int done = 0;
  for (int calls = 0; done < len && calls < maxCalls; ++calls) {
    const ssize_t n = env->read(fd, buf + done, static_cast<size_t>(len - done));
    // Zero bytes means end of input, even partway through the transfer. The bytes already read
    // stay in buf but the call fails.
    if (n == 0) {
      errno = ECONNRESET;
      return -1;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<int>(n);
  }
  // Running out of calls fails without setting errno here.
  return done < len ? -1 : len;
}

int chanWrite_(int chfd, const char *buf, int len) {
  const chanData *c = open_channel(chfd);
  if (c == nullptr) return -1;
  // Passing true sends with MSG_NOSIGNAL, so a vanished peer yields EPIPE.
  return write_fix(c->handle, buf, len, true);
}

int chanRead_(int chfd, char *buf, int len) {
  const chanData *c = open_channel(chfd);
  if (c == nullptr) return -1;
  // errno from b_read_fix, such as ECONNRESET at end of input, survives next to VKE_SOCK_SYS.
  if (b_read_fix(c->handle, buf, len) < 0) {
    vkerrno = VKE_SOCK_SYS;
    return -1;
  }
  return len;
}

int fd_select(int fd, int *events, struct timeval *timeout) {
  if (fd < 0 || events == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const vkEnv *env = vk_env();
  // On a time-out or failure *events is left holding the request. It is rewritten only when the
  // wait returns a positive count.
  const int wanted = *events;
  if (fd >= kSelectLimit) {
    if (logclass & LC_TRACE) {
      vk_syslog(LOG_DEBUG, "fd_select: fd <%d>, rweEvent <%d>, using poll()", fd, wanted);
    }
    struct pollfd p {};
    p.fd = fd;
    if (wanted & FD_SELECT_READ) p.events |= POLLIN;
    if (wanted & FD_SELECT_WRITE) p.events |= POLLOUT;
    if (wanted & FD_SELECT_EXCEPT) p.events |= POLLPRI;
    // poll waits whole seconds: the microseconds of the time-out are dropped.
    const int ms = timeout != nullptr
                       ? static_cast<int>(timeout->tv_sec > INT_MAX / 1000 ? INT_MAX : timeout->tv_sec * 1000)
                       : -1;
    // ms holds the converted time-out: {2, 700000} gives 2000 ms. Seconds above INT_MAX/1000 are
    // capped at INT_MAX ms, and a null time-out becomes -1, which makes poll wait without limit.
    int rc;
    do {
      p.revents = 0;
      rc = env->poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return rc;
    int got = 0;
    // POLLHUP and POLLERR count as readable, so the caller's read meets end of input or the error
    // instead of waiting again. POLLERR also counts as writable.
    if ((wanted & FD_SELECT_READ) && (p.revents & (POLLIN | POLLHUP | POLLERR))) got |= FD_SELECT_READ;
    if ((wanted & FD_SELECT_WRITE) && (p.revents & (POLLOUT | POLLERR))) got |= FD_SELECT_WRITE;
    if ((wanted & FD_SELECT_EXCEPT) && (p.revents & POLLPRI)) got |= FD_SELECT_EXCEPT;
    *events = got;
    return rc;
  }
  fd_set rd;
  fd_set wr;
  fd_set ex;
  int rc;
  do {
    // The sets are rebuilt on every pass because select() clears the bits of descriptors that are
    // not ready.
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (wanted & FD_SELECT_READ) FD_SET(fd, &rd);
    if (wanted & FD_SELECT_WRITE) FD_SET(fd, &wr);
    if (wanted & FD_SELECT_EXCEPT) FD_SET(fd, &ex);
    // An interrupted wait starts again with the whole time-out.
    struct timeval tv {};
    // The time-out goes through a copy because select() may overwrite it with the time left, and
    // *timeout must stay intact for the restart.
    if (timeout != nullptr) tv = *timeout;
    rc = env->select(fd + 1, &rd, &wr, &ex, timeout != nullptr ? &tv : nullptr);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return rc;
  int got = 0;
  if (FD_ISSET(fd, &rd)) got |= FD_SELECT_READ;
  if (FD_ISSET(fd, &wr)) got |= FD_SELECT_WRITE;
  if (FD_ISSET(fd, &ex)) got |= FD_SELECT_EXCEPT;
  *events = got;
  return rc;
}

// Only the return value matters to callers: a positive count means fd is readable.
int rd_select_(int fd, struct timeval *timeout) {
  int events = FD_SELECT_READ;
  return fd_select(fd, &events, timeout);
}

int b_connect_(int fd, const struct sockaddr *addr, socklen_t addrLen, int timeoutSeconds) {
  const vkEnv *env = vk_env();
  struct itimerval savedTimer {};
  // The caller's timer is saved here and re-armed at the end, minus the time the connect took.
  env->getitimer(ITIMER_REAL, &savedTimer);
  const long long started = env->monotonicMs();

  struct sigaction act {};
  struct sigaction savedAct {};
  act.sa_handler = on_alarm;
  sigfillset(&act.sa_mask);
  act.sa_flags = 0;  // no restart: the alarm must interrupt connect()
  env->sigaction(SIGALRM, &act, &savedAct);

  sigset_t onlyAlarm;
  sigset_t savedMask;
  sigfillset(&onlyAlarm);
  sigdelset(&onlyAlarm, SIGALRM);
  // With every other signal blocked, only SIGALRM can interrupt connect(); savedMask is put back
  // last.
  env->sigprocmask(SIG_SETMASK, &onlyAlarm, &savedMask);

  g_alarmFired = 0;
  struct itimerval alarmTimer {};
  // A timeoutSeconds of 0 or less leaves it_value zero, which disarms the timer, so connect() then
  // waits without limit.
  alarmTimer.it_value.tv_sec = timeoutSeconds > 0 ? timeoutSeconds : 0;
  env->setitimer(ITIMER_REAL, &alarmTimer, nullptr);

  int rc = env->connect(fd, addr, addrLen);
  // errno is captured before setitimer and sigaction can overwrite it.
  int saved = errno;

  struct itimerval off {};
  env->setitimer(ITIMER_REAL, &off, nullptr);
  if (rc < 0 && saved == EINTR && g_alarmFired) saved = ETIMEDOUT;

  // The caller's timer continues with the time the connect took deducted;
  // one that would have expired meanwhile fires at once.
  if (timeval_us(savedTimer.it_value) > 0) {
    // For example, with 10 s left on the caller's timer and a connect of 3200 ms, left is 6800000
    // us, re-armed as 6 s and 800000 us. it_interval is kept as saved.
    long long left = timeval_us(savedTimer.it_value) - (env->monotonicMs() - started) * 1000;
    if (left < 1) left = 1;
    savedTimer.it_value.tv_sec = static_cast<time_t>(left / 1000000);
    savedTimer.it_value.tv_usec = static_cast<suseconds_t>(left % 1000000);
  }
  // The handler is restored before the timer is re-armed, so an immediate expiry reaches the
  // caller's disposition rather than on_alarm.
  env->sigaction(SIGALRM, &savedAct, nullptr);
  env->setitimer(ITIMER_REAL, &savedTimer, nullptr);
  env->sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  errno = saved;
  return rc < 0 ? -1 : 0;
}

int io_nonblock_(int fd) {
  const vkEnv *env = vk_env();
  // The flags are read and then modified, so all other status flags are kept; io_block_ does the
  // same when clearing.
  const int flags = env->fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return env->fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int io_block_(int fd) {
  const vkEnv *env = vk_env();
  const int flags = env->fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return env->fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ? -1 : 0;
}

void millisleep_(int ms) {
  if (ms < 1) return;
  struct timeval tv {};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  // select() with no descriptors serves as the sleep: 1500 ms becomes 1 s and 500000 us.
  vk_env()->select(0, nullptr, nullptr, nullptr, &tv);
}

int chanSendDgramExt_(int chfd, const char *buf, int len, const struct sockaddr *addr) {
  const chanData *c = open_channel(chfd);
  if (c == nullptr) return -1;
  const ssize_t n = vk_env()->sendto(c->handle, buf, static_cast<size_t>(len), 0, addr,
                                     addr != nullptr ? sockaddr_size(addr) : 0);
  if (n < 0) {
    vkerrno = VKE_MSG_SYS;
    return -1;
  }
  return static_cast<int>(n);
}

int chanRcvDgramExt_(int chfd, char *buf, int len, struct sockaddr *from, int timeoutMs) {
  const chanData *c = open_channel(chfd);
  if (c == nullptr) return -1;
  if (c->type == CH_TYPE_TCP) {
    vkerrno = VKE_INTERNAL;
    return -1;
  }
  // A negative time-out skips the wait. A time-out of 0 passes through wait_readable as a null
  // time-out and waits without limit.
  if (timeoutMs >= 0) {
    const int rc = wait_readable(c->handle, timeoutMs);
    if (rc < 0) {
      vkerrno = VKE_SELECT_SYS;
      return -1;
    }
    if (rc == 0) {
      vkerrno = VKE_TIME_OUT;
      return -1;
    }
  }
  const vkEnv *env = vk_env();
  ssize_t n;
  if (c->state == CH_CONN) {
    n = env->recvfrom(c->handle, buf, static_cast<size_t>(len), 0, nullptr, nullptr);
  } else {
    // The sender lands in local storage first and is copied into from, at most sl bytes, only when
    // the receive succeeded.
    struct sockaddr_storage ss {};
    socklen_t sl = sizeof ss;
    n = env->recvfrom(c->handle, buf, static_cast<size_t>(len), 0, reinterpret_cast<struct sockaddr *>(&ss),
                      &sl);
    if (n >= 0 && from != nullptr) std::memcpy(from, &ss, sl < sizeof ss ? sl : sizeof ss);
  }
  if (n < 0) {
    // A connected datagram socket reports a peer that refused earlier traffic as ECONNREFUSED,
    // which is mapped to VKE_HIB_DOWN.
    vkerrno = c->state == CH_CONN && errno == ECONNREFUSED ? VKE_HIB_DOWN : VKE_MSG_SYS;
    return -1;
  }
  return static_cast<int>(n);
}

}  // extern "C"
