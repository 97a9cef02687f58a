#ifndef VEK_BASE_PROTOCOL_CONFENV_INTERNAL_H
#define VEK_BASE_PROTOCOL_CONFENV_INTERNAL_H

// Internal to the configuration environment (confenv*.cc and hib_conf.cc;
// the daemon client, hib_client.cc, borrows its VEK_/ORN_ reconciliation):
// the process-wide state and the helpers its files share. Not part of the
// library's interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/protocol/conf_params.h"
#include "base/protocol/confenv.h"
#include "base/protocol/confenv_testing.h"
#include "base/runtime/vkerrno.h"

#ifndef VEK_SYSCONFDIR
// The system configuration directory that holds the root-controlled vek.conf
// and the start-up files. A build may point it elsewhere with
// -DVEK_SYSCONFDIR="..."; tests move it at run time through
// vek::confenv_testing::SetSysConfDir so that they never read or write the
// machine's own files.
#define VEK_SYSCONFDIR "/etc"
#endif

namespace vek::confenv_detail {

constexpr size_t kPathSize = 256;  // every formatted configuration path
constexpr int kDefaultGetConfMax = 90;

// Process-wide state of the configuration environment. Owned by this file;
// created with the process, changed only by the functions below and by the
// test seam's Reset. No locking: the library is initialised from one thread.
struct ConfEnvState {
  bool ornEnabled = true;       // cleared when vek.conf says VEK_ENABLE_ORN=n
  bool ornDaemonMode = false;   // set only by an embedding ORN daemon
  int overrideAllowed = -1;     // -1 unknown, then 1 yes / 0 no
  bool initialised = false;     // first complete initenv_
  bool initenvMode = false;     // set by initenv_, consumed by readconfenv_
  bool publicReader = false;    // inside vk_readconfenv
  bool callHib = true;          // setCallhib
  bool disableDnsCache = false; // setDisableDNSCache
  int firstErrLine = 0;
  char *vekConfPath = nullptr;  // heap, resolved once
  char *ornConfPath = nullptr;  // heap, resolved once
  char *tempDir = nullptr;      // heap, decided once
  uint16_t hibPort = 0;         // network order, 0 until known
  int nonPrivPorts = -1;        // -1 unknown
  char failedPath[kPathSize] = "";
  int failedErrno = 0;
  int getConfMax = kDefaultGetConfMax;
  int unitForLimits = 0;
  char *hpcExtensions = nullptr;
  std::string sysConfDir = VEK_SYSCONFDIR;
};

extern ConfEnvState state;

// ---- Text and table helpers (confenv_parse.cc) ----
bool starts_with(const char *s, std::string_view prefix);
bool has_value(const char *s);
// Replaces the heap value in slot by a copy of text. False with vkerrno
// VKE_MALLOC, and slot unchanged, when memory runs out.
bool replace_value(char *&slot, const char *text);
struct config_param *find_entry(struct config_param *table, const char *key);
// Frees every value of a null-terminated table.
void clear_values(struct config_param *table);
inline char *&base_value(int index) { return vekParams[index].value; }

// Parses the lines of one configuration text, file or memory, into the
// tables. next_line yields the logical lines (null at the end) and advances
// lineNum. store decides how a value enters a table; observe sees every
// well-formed line, whether or not a table holds its key. Returns 0, or -1 with
// vkerrno set: the first bad line's code after all lines were applied, or
// 23 at once when a value cannot be stored.
template <typename NextLine, typename Store, typename Observe>
int read_lines(struct config_param *table1, struct config_param *table2,
               const char *skipPrefix, NextLine next_line, Store store,
               Observe observe) {
  int lineNum = 0;
  int firstErr = 0;
  state.firstErrLine = 0;
  vkerrno = VKE_NO_ERR;
  for (;;) {
    char *line = next_line(&lineNum);
    if (line == nullptr) {
      if (vkerrno == VKE_MALLOC) return -1;
      break;
    }
    char *key = nullptr;
    char *value = nullptr;
    if (parseLine(line, &key, &value) < 0) {
      if (firstErr == 0) {
        firstErr = vkerrno;
        state.firstErrLine = lineNum;
      }
      continue;
    }
    observe(key, value);
    if (skipPrefix != nullptr && starts_with(key, skipPrefix)) continue;
    const bool in1 = matchEnv(key, table1) != 0;
    const bool in2 = matchEnv(key, table2) != 0;
    if (!in1 && !in2) continue;
    if ((in1 && !store(key, value, table1)) || (in2 && !store(key, value, table2))) {
      return -1;
    }
  }
  if (firstErr != 0) {
    vkerrno = firstErr;
    return -1;
  }
  return 0;
}

// ---- Files (confenv_files.cc) ----
// Formats "<dir>/<file>" into out; false when it does not fit, so that a cut
// path can never name a different file.
bool format_path(char (&out)[kPathSize], const char *dir, const char *file);
bool file_exists(const char *path);
// <system configuration directory>/<name> into out; false when it does not fit.
bool sys_file(char (&out)[kPathSize], const char *name);
bool is_startup_file(const char *path);
// The system configuration directory into out; false when it does not fit.
bool sys_conf_dir(char (&out)[kPathSize]);
void keep_failed_path(const char *path);

// ---- VEK/ORN reconciliation (confenv_reconcile.cc) ----
// One VEK_/ORN_ pair: the ORN_ side wins when the orchestration layer is on.
int reconcile(int vekIndex, int ornIndex);
// Drops the ORN_ keys a VEK configuration may not set.
void discard_foreign_orn_keys(struct config_param *table);

// ---- Configuration from the daemon (hib_conf.cc) ----
// Reconciles the daemon-call log settings and opens the "hib" log.
void open_hib_log();

}  // namespace vek::confenv_detail

#endif
