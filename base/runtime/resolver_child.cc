// The system resolver, optionally guarded by a resolver child process.
//
// With a lookup time-out set, every resolution is first tried in a child
// process (started on first use, two pipes). A request is a 4-byte length in
// network byte order and "NAME" + host name or "ADDR" + address text; the
// child answers one byte, '1' when the resolver knows it and '0' when not.
// Only after a '1' does this process call the resolver itself, so a hanging
// resolver costs at most the time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/runtime/name_service_internal.h"
#include "base/runtime/vk_env.h"
#include "base/runtime/vklog.h"

namespace vek::ns {

namespace {

constexpr uint32_t kMaxRequest = 4 + NS_MAXHOSTNAMELEN + 64;
constexpr int kTimedOut = -2;  // resolver error reported after a time-out

// The resolver child: process id (0 when none) and the parent's pipe ends.
struct ResolverChild {
  pid_t pid = 0;
  int toChild = -1;
  int fromChild = -1;
};
ResolverChild g_child;

struct addrinfo hints_for_names() {
  struct addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = settings().ipv6 ? AF_UNSPEC : AF_INET;
  return hints;
}

bool write_all(int fd, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    const ssize_t n = vk_env()->write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void *data, size_t len) {
  char *p = static_cast<char *>(data);
  while (len > 0) {
    const ssize_t n = vk_env()->read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool reverse_lookup(const std::string &text, std::string *name) {
  struct sockaddr_storage ss {};
  auto *sa = reinterpret_cast<struct sockaddr *>(&ss);
  if (sockaddr_pton(text.c_str(), sa) != 0) return false;
  char host[NS_MAXHOSTNAMELEN + 1];
  if (vk_env()->getnameinfo(sa, sockaddr_size(sa), host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) return false;
  if (name != nullptr) *name = host;
  return true;
}

[[noreturn]] void serve_requests(int in, int out) {
  const vkEnv *env = vk_env();
  for (;;) {
    uint32_t wireLen = 0;
    if (!read_all(in, &wireLen, sizeof wireLen)) _exit(0);
    const uint32_t len = ntohl(wireLen);
    if (len < 4 || len > kMaxRequest) _exit(1);
    std::string request(len, '\0');
    if (!read_all(in, request.data(), len)) _exit(0);
    const std::string kind = request.substr(0, 4);
    const std::string what = request.substr(4);
    char answer = '0';
    if (kind == "NAME") {
      struct addrinfo hints = hints_for_names();
      struct addrinfo *res = nullptr;
      if (env->getaddrinfo(what.c_str(), nullptr, &hints, &res) == 0) {
        answer = '1';
        env->freeaddrinfo(res);
      }
    } else if (kind == "ADDR" && reverse_lookup(what, nullptr)) {
      answer = '1';
    }
    if (!write_all(out, &answer, 1)) _exit(0);
  }
}

bool start_child() {
  const vkEnv *env = vk_env();
  int req[2];
  int resp[2];
  if (env->pipe(req) != 0) return false;
  if (env->pipe(resp) != 0) {
    env->close(req[0]);
    env->close(req[1]);
    return false;
  }
  const pid_t pid = env->fork();
  if (pid < 0) {
    for (int fd : {req[0], req[1], resp[0], resp[1]}) env->close(fd);
    return false;
  }
  if (pid == 0) {
    env->close(req[1]);
    env->close(resp[0]);
    serve_requests(req[0], resp[1]);
  }
  env->close(req[0]);
  env->close(resp[1]);
  env->fcntl(req[1], F_SETFD, FD_CLOEXEC);
  env->fcntl(resp[0], F_SETFD, FD_CLOEXEC);
  g_child = {pid, req[1], resp[0]};
  return true;
}

// Sends one request; the child's answer: 1 known, 0 unknown, -1 no answer
// within the time-out (the child is then stopped).
int ask_child(const std::string &request, const char *what) {
  const vkEnv *env = vk_env();
  if (g_child.pid == 0 && !start_child()) return 1;  // unguarded, as without a time-out
  const uint32_t wireLen = htonl(static_cast<uint32_t>(request.size()));
  // A child that died must not take this process with SIGPIPE.
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  env->sigaction(SIGPIPE, &ignore, &saved);
  const bool sent = write_all(g_child.toChild, &wireLen, sizeof wireLen) &&
                    write_all(g_child.toChild, request.data(), request.size());
  env->sigaction(SIGPIPE, &saved, nullptr);

  char answer = 0;
  bool answered = false;
  if (sent) {
    const long long deadline = env->monotonicMs() + settings().lookupTimeoutMs;
    for (;;) {
      long long left = deadline - env->monotonicMs();
      if (left < 0) left = 0;
      struct pollfd p {};
      p.fd = g_child.fromChild;
      p.events = POLLIN;
      const int rc = env->poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc > 0) answered = read_all(g_child.fromChild, &answer, 1);
      break;
    }
  }
  if (!answered) {
    log(LOG_ERR, "%s: failed to resolve host <%s>: communication  timeout", "getAi", what);
    stop_resolver_child();
    return -1;
  }
  return answer == '1' ? 1 : 0;
}

}  // namespace

struct addrinfo *system_resolve(const char *name, int *eai) {
  const vkEnv *env = vk_env();
  if (settings().lookupTimeoutMs >= 0) {
    const int known = ask_child(std::string("NAME") + name, name);
    if (known <= 0) {
      *eai = known < 0 ? kTimedOut : EAI_NONAME;
      return nullptr;
    }
  }
  struct addrinfo hints = hints_for_names();
  struct addrinfo *res = nullptr;
  const int rc = env->getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0) {
    *eai = rc;
    return nullptr;
  }
  struct addrinfo *copy = dup_addrinfo(res);
  env->freeaddrinfo(res);
  if (copy == nullptr) {
    log(LOG_ERR, "%s: dupAddrinfo() failed", "getAi");
    *eai = EAI_MEMORY;
    return nullptr;
  }
  *eai = 0;
  return copy;
}

std::string system_reverse(const struct sockaddr *addr) {
  const std::string text = sockaddr_ntop_address(addr);
  if (text.empty()) return "";
  if (settings().lookupTimeoutMs >= 0 && ask_child("ADDR" + text, text.c_str()) <= 0) return "";
  std::string name;
  return reverse_lookup(text, &name) ? name : "";
}

void stop_resolver_child() {
  if (g_child.pid == 0) return;
  const vkEnv *env = vk_env();
  env->kill(g_child.pid, SIGTERM);
  int status = 0;
  while (env->waitpid(g_child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  env->close(g_child.toChild);
  env->close(g_child.fromChild);
  g_child = ResolverChild();
}

}  // namespace vek::ns
