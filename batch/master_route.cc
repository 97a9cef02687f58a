// Where a batch request goes and what the user sees while it waits: the
// daemon ports, the query operation codes, the tries limit, the retry step
// and the waiting messages.
#include <arpa/inet.h>
#include <netdb.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/runtime/vk_env.h"
#include "base/runtime/vklog.h"
#include "batch/callmaster.h"
#include "batch/errors.h"
#include "batch/init.h"
#include "batch/master_state.h"
#include "batch/params.h"

namespace vek::master {

// The one definition of the shared state; zero ports and tries of -1 mean not yet settled.
State state;

// Reads the value derived by vkb_init, so it is meaningful only after a successful start-up.
int conn_timeout() { return vkb_settings.connTimeout; }

// Zero or negative durations skip the sleep; 10 seconds becomes 10000 ms.
void sleep_seconds(int seconds) {
  if (seconds > 0) vk_env()->sleepMs(static_cast<unsigned>(seconds) * 1000u);
}

const char *param(int index) { return vkbParams[index].value; }

// The whole text must parse: "-5" gives -5, but "12x", "" and out-of-range values give false and
// leave value untouched.
bool parse_int(const char *text, long *value) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  *value = v;
  return true;
}

}  // namespace vek::master

namespace {

using vek::master::param;
using vek::master::parse_int;
using vek::master::state;

constexpr unsigned short kDebugKpdPort = 40000;
constexpr int kNoLimit = INT_MAX;

// A port key that must be an integer of at least min; 0 otherwise.
unsigned short port_from(int index, long min) {
  // Example: "70000" passes and keeps its low 16 bits, 4464, in network order; "0" or "abc" give
  // 0, which the callers treat as unset and look up again on the next call.
  long v = 0;
  if (!parse_int(param(index), &v) || v < min) return 0;
  return htons(static_cast<unsigned short>(v & 0xffff));
}

// Writes the configured text of key (plus a newline) when it has a
// non-empty value, nothing when it is empty, else the default.
void print_wait_msg(int key, const char *defaultText, bool newline) {
  // Null means the key is unset and takes the default; an empty value prints nothing; configured
  // text always ends with a newline, whatever newline says.
  const char *v = param(key);
  if (v != nullptr) {
    if (*v != '\0') std::fprintf(stderr, "%s\n", v);
  } else {
    std::fprintf(stderr, newline ? "%s\n" : "%s", defaultText);
  }
  std::fflush(stderr);
}

}  // namespace

extern "C" {

// Tries VKB_KPD_PORT, then the debug port when VKB_DEBUG is set, then the kpdaemon/tcp service
// entry, whose s_port is already in network order. A value whose low 16 bits are zero, such as
// 65536, fails without caching, so each call tries again.
unsigned short get_kpd_port(void) {
  if (state.kpdPort != 0) return state.kpdPort;
  long v = 0;
  if (parse_int(param(KP_VKB_KPD_PORT), &v)) {
    if ((v & 0xffff) == 0) {
      vkberrno = VKBE_SERVICE_NOT_REGISTERED;
      return 0;
    }
    state.kpdPort = htons(static_cast<unsigned short>(v & 0xffff));
  } else if (param(KP_VKB_DEBUG) != nullptr) {
    state.kpdPort = htons(kDebugKpdPort);
  } else {
    const struct servent *sv = getservbyname("kpdaemon", "tcp");
    if (sv == nullptr) {
      vkberrno = VKBE_SERVICE_NOT_REGISTERED;
      return 0;
    }
    state.kpdPort = static_cast<unsigned short>(sv->s_port);
  }
  return state.kpdPort;
}

unsigned short get_kpd_queryport(void) {
  if (state.queryPort != 0) return state.queryPort;
  const unsigned short own = port_from(KP_VKB_QUERY_PORT, 1);
  // Falls back to the daemon port; if that also failed, 0 is stored and the look-up repeats on the
  // next call.
  state.queryPort = own != 0 ? own : get_kpd_port();
  return state.queryPort;
}

unsigned short get_proxy_port(void) {
  if (state.proxyPort == 0) state.proxyPort = port_from(KP_VEK_PROXY_PORT, 1);
  return state.proxyPort;
}

unsigned short getJbPort(void) {
  if (state.jbPort == 0) state.jbPort = port_from(KP_VKB_JOBBROKER_PORT, 1);
  return state.jbPort;
}

int isQueryPortEnh(void) {
  long v = 0;
  // Needs a positive VKB_QUERY_PORT and at least one of the two flags set to "y" in any case.
  if (!parse_int(param(KP_VKB_QUERY_PORT), &v) || v <= 0) return 0;
  for (int key : {KP_VKB_QUERY_PORT_ENH, KP_VKB_QUERY_ENH}) {
    const char *flag = param(key);
    if (flag != nullptr && strcasecmp(flag, "y") == 0) return 1;
  }
  return 0;
}

int isQueryReq(int opCode) {
  static const int kQueries[] = {2,   3,   5,   6,   7,   17,  18,  20,  24,  30,  36,  39,
                                 47,  48,  60,  61,  91,  97,  119, 121, 122, 124, 132, 135,
                                 142, 161, 200, 201, 202, 203, 220, 222, 226, 230};
  for (int q : kQueries) {
    if (q == opCode) return 1;
  }
  return 0;
}

int kpdTries(void) {
  // Read once from the environment, not the parameter table; atoi turns a non-number into 0, which
  // daemon_master treats like 1, a single attempt.
  if (state.tries < 0) {
    const char *v = std::getenv("VKB_NTRIES");
    state.tries = v != nullptr ? std::atoi(v) : kNoLimit;
  }
  return state.tries;
}

int kpdRetrySleep(void) {
  static const char kFn[] = "kpdRetrySleep";
  constexpr int kDefault = 1;
  // Not cached: an invalid set value logs the warning on every call, while an unset one returns
  // the default silently.
  const char *v = param(KP_VKB_QUERY_RETRY_INTERVAL_STEP);
  long step = 0;
  if (parse_int(v, &step) && step > 0 && step <= INT_MAX) return static_cast<int>(step);
  if (v != nullptr) {
    vk_syslog(LOG_WARNING,
              "%s: VKB_QUERY_RETRY_INTERVAL_STEP value <%s> must be a positive integer. Setting "
              "to default value of %d seconds.",
              kFn, v, kDefault);
  }
  return kDefault;
}

void printKpdDownMsg(void) {
  print_wait_msg(KP_VKB_KPD_DOWN_MSG, "VEK is down. Please wait ...", true);
}

void printKpdBusyMsg(void) {
  print_wait_msg(KP_VKB_KPD_BUSY_MSG, "VEK is processing your request. Please wait ...", true);
}

void printKpdConnectFailMsg(void) {
  print_wait_msg(KP_VKB_KPD_CONNECT_FAIL_MSG, "Cannot connect to VEK. Please wait ...", true);
}

// The default has no newline, so what follows continues the line; configured text still gets one.
void printKpdRetryMsg(void) {
  print_wait_msg(KP_VKB_KPD_QUERY_RETRY_MSG,
                 "Batch system concurrent query limit exceeded ... ", false);
}

}  // extern "C"
