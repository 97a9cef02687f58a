#ifndef VK_ENV_H
#define VK_ENV_H

/* The libraries' contact points with the outside world, in one record: the
 * clock, sleeps, socket calls, the resolver and the system log. Production
 * code reaches the operating system only through vk_env(); tests install a
 * whole replacement with vk_setEnv (see vk_env_testing.h), usually a copy of
 * vk_defaultEnv() with a few members changed, so a short read, a time-out, a
 * refused connect or a resolver that hangs needs no real network and no real
 * time. Every member of the installed record must be non-null.
 *
 * The record is process-wide. It is read on every call, never cached, so a
 * test may swap it between two calls of the code under test. */

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vkEnv {
  /* ---- clock and sleeps ---- */
  /* Seconds since the epoch (time()). */
  time_t (*now)(void);
  /* Wall-clock time with microseconds (gettimeofday()); 0 or -1. */
  int (*nowTv)(struct timeval *tv);
  /* Monotonic milliseconds, for time-outs that must not jump with the wall
   * clock. */
  long long (*monotonicMs)(void);
  /* Sleeps ms milliseconds (a signal may end it early). */
  void (*sleepMs)(unsigned ms);

  /* ---- sockets: the system calls of the same names ---- */
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const struct sockaddr *addr, socklen_t len);
  int (*connect)(int fd, const struct sockaddr *addr, socklen_t len);
  int (*listen)(int fd, int backlog);
  int (*accept)(int fd, struct sockaddr *addr, socklen_t *len);
  ssize_t (*read)(int fd, void *buf, size_t n);
  ssize_t (*write)(int fd, const void *buf, size_t n);
  ssize_t (*sendto)(int fd, const void *buf, size_t n, int flags,
                    const struct sockaddr *to, socklen_t tolen);
  ssize_t (*recvfrom)(int fd, void *buf, size_t n, int flags,
                      struct sockaddr *from, socklen_t *fromlen);
  int (*poll)(struct pollfd *fds, nfds_t n, int timeoutMs);
  int (*select)(int nfds, fd_set *rd, fd_set *wr, fd_set *ex,
                struct timeval *timeout);
  int (*close)(int fd);

  /* ---- resolver ---- */
  int (*getaddrinfo)(const char *node, const char *service,
                     const struct addrinfo *hints, struct addrinfo **res);
  void (*freeaddrinfo)(struct addrinfo *res);
  int (*getnameinfo)(const struct sockaddr *addr, socklen_t addrlen,
                     char *host, socklen_t hostlen, char *serv,
                     socklen_t servlen, int flags);
  /* The system host name (gethostname()). */
  int (*gethostname)(char *name, size_t len);

  /* ---- system log; text is already formatted ---- */
  void (*openlog)(const char *ident, int option, int facility);
  void (*syslog)(int priority, const char *text);
  int (*setlogmask)(int mask);
  void (*closelog)(void);

  /* ---- socket options and descriptors: the system calls of the same
   * names; fcntl takes one integer argument ---- */
  int (*setsockopt)(int fd, int level, int name, const void *value,
                    socklen_t len);
  int (*fcntl)(int fd, int cmd, int arg);
  int (*getrlimit)(int resource, struct rlimit *limit);

  /* ---- processes, pipes and signals (the resolver child, connect
   * time-outs): the system calls of the same names ---- */
  pid_t (*fork)(void);
  int (*pipe)(int fds[2]);
  int (*kill)(pid_t pid, int sig);
  pid_t (*waitpid)(pid_t pid, int *status, int options);
  pid_t (*getpid)(void);
  int (*sigaction)(int sig, const struct sigaction *act,
                   struct sigaction *old);
  int (*sigprocmask)(int how, const sigset_t *set, sigset_t *old);
  int (*getitimer)(int which, struct itimerval *value);
  int (*setitimer)(int which, const struct itimerval *value,
                   struct itimerval *old);
};

/* The record in use. Never null. */
const struct vkEnv *vk_env(void);

/* The production record (the C library's functions). */
const struct vkEnv *vk_defaultEnv(void);

#ifdef __cplusplus
}
#endif

#endif
