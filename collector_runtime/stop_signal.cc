/*
 * Records the first of SIGTERM, SIGINT or SIGHUP in a sig_atomic_t flag that the run polls through
 * vorn_stop_signal; vorn_catch_stop_signals must run before any signal can be recorded, and
 * vorn_signal_name names the recorded number in messages.
 */
#include "collector_runtime/stop_signal.h"

#include <signal.h>

#include <cstring>
#include <initializer_list>

namespace {

// Written only by the handler; the first signal is kept.
volatile sig_atomic_t g_stop_signal = 0;

void record_signal(int sig) {
  if (g_stop_signal == 0) g_stop_signal = sig;
}

}  // namespace

void vorn_catch_stop_signals(void) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = record_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int vorn_stop_signal(void) { return g_stop_signal; }

const char *vorn_signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}
