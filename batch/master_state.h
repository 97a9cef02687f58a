#ifndef VEK_BATCH_MASTER_STATE_H
#define VEK_BATCH_MASTER_STATE_H

// Process-wide state of the master calls, shared by the port and message
// routines (master_route.cc), the master look-up (master_name.cc) and the
// calls themselves (callmaster.cc). Owned by this library; every item is
// settled on first use and kept for the process, except the remembered
// master name, which a retry clears.
#include <string>

namespace vek::master {

struct State {
  unsigned short kpdPort = 0;    // network order; 0 until found
  unsigned short queryPort = 0;
  unsigned short proxyPort = 0;
  unsigned short jbPort = 0;
  int tries = -1;                // -1 until read
  std::string remembered;        // empty: look the master up
  bool caching = false;          // master-name caching (job submission)
  std::string cached;
  bool pluginEnabled = true;
  bool pluginTried = false;
  void *pluginHandle = nullptr;
  char *(*pluginLookup)() = nullptr;
  bool confDirKnown = false;
  bool confDirSet = false;
  std::string confDir;           // effective configuration directory
};
extern State state;

// The connect time-out in seconds, and a sleep of that many seconds
// through the environment record.
int conn_timeout();
void sleep_seconds(int seconds);

// The value of a batch parameter, or null when it has none.
const char *param(int index);

// Parses text as a whole decimal integer.
bool parse_int(const char *text, long *value);

}  // namespace vek::master

#endif
