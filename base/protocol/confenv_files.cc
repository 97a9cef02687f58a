// Locating vek.conf and orn.conf (with the environment overrides the system
// file allows), reading them, and the root-only start-up files.
#include "base/protocol/confenv.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/protocol/confenv_internal.h"
#include "base/runtime/line_reader.h"
#include "base/runtime/strutil.h"

using namespace vek::confenv_detail;

namespace {

bool all_null(const struct config_param *table) {
  if (table == nullptr) return true;
  for (const struct config_param *p = table; p->name != nullptr; ++p) {
    if (p->value != nullptr) return false;
  }
  return true;
}

int read_startup_files(struct config_param *table1, struct config_param *table2,
                       const char *confPath) {
  char vekSudoers[kPathSize];
  if (!sys_file(vekSudoers, "vek.sudoers")) {
    vkerrno = VKE_NO_SUDOERS;
    return -1;
  }
  if (std::strcmp(vekSudoers, confPath) == 0) {
    return readfileconfenv(table1, table2, confPath, "ORN_");
  }
  int ornResult = -1;
  if (state.ornEnabled) {
    ornResult = readfileconfenv(table1, table2, confPath, "VEK_");
  }
  const int vekResult = readfileconfenv(table1, table2, vekSudoers, "ORN_");
  return (ornResult == 0 || vekResult == 0) ? 0 : -1;
}

// Reads orn.conf after vek.conf; see readconfenv_.
int read_orn_conf(struct config_param *table1, struct config_param *table2,
                  const char *confPath, bool initMode) {
  char direct[kPathSize];
  char *path = nullptr;
  if (!initMode && confPath != nullptr && isOrnMode()) {
    if (!format_path(direct, confPath, "orn.conf")) {
      keep_failed_path(confPath);
      vkerrno = VKE_NO_ORN_FILE;
      return -1;
    }
    path = direct;
  } else if (getOrnConfPath_(confPath, &path) < 0) {
    return -1;
  }
  if (readfileconfenv(table1, table2, path, "VEK_") < 0) {
    switch (vkerrno) {
      case VKE_NO_FILE:
        vkerrno = VKE_NO_ORN_FILE;
        keep_failed_path(path);
        break;
      case VKE_NO_ENV:
        vkerrno = VKE_BAD_ORN_ENV;
        break;
      case VKE_CONF_SYNTAX:
        vkerrno = VKE_ORN_CONF_SYNTAX;
        break;
      default:
        break;
    }
    return -1;
  }
  state.failedErrno = 0;
  return 0;
}

// The path of file, resolved once into cache: in the first of dirs (null
// entries are passed over) where the file exists, else in the system
// configuration directory. Later calls return the cache whatever dirs they
// give. Returns 0, or -1 with vkerrno failCode (no path fits) or 23.
int resolve_conf_path(char *&cache, std::initializer_list<const char *> dirs, const char *file,
                      int failCode, char **path) {
  if (cache == nullptr) {
    char candidate[kPathSize];
    bool found = false;
    for (const char *dir : dirs) {
      if (dir != nullptr && format_path(candidate, dir, file) && file_exists(candidate)) {
        found = true;
        break;
      }
    }
    if (!found && !format_path(candidate, state.sysConfDir.c_str(), file)) {
      vkerrno = failCode;
      return -1;
    }
    cache = putstr_(candidate);
    if (cache == nullptr) {
      vkerrno = VKE_MALLOC;
      return -1;
    }
  }
  *path = cache;
  return 0;
}

}  // namespace

namespace vek::confenv_detail {

// Formats "<dir>/<file>" into out; false when it does not fit, so that a cut
// path can never name a different file.
bool format_path(char (&out)[kPathSize], const char *dir, const char *file) {
  const int n = std::snprintf(out, kPathSize, "%s/%s", dir, file);
  return n > 0 && static_cast<size_t>(n) < kPathSize;
}

bool file_exists(const char *path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

bool sys_file(char (&out)[kPathSize], const char *name) {
  return format_path(out, state.sysConfDir.c_str(), name);
}

bool is_startup_file(const char *path) {
  if (path == nullptr) return false;
  char file[kPathSize];
  for (const char *name : {"orn.sudoers", "vek.sudoers"}) {
    if (sys_file(file, name) && std::strcmp(file, path) == 0) return true;
  }
  return false;
}

bool sys_conf_dir(char (&out)[kPathSize]) {
  const int n = std::snprintf(out, kPathSize, "%s", state.sysConfDir.c_str());
  if (n >= 0 && static_cast<size_t>(n) < kPathSize) return true;
  // Too long to hold a readable vek.conf: reported as the file not found.
  keep_failed_path(state.sysConfDir.c_str());
  vkerrno = VKE_NO_FILE;
  return false;
}

void keep_failed_path(const char *path) {
  std::snprintf(state.failedPath, sizeof state.failedPath, "%s", path);
}

}  // namespace vek::confenv_detail

extern "C" {

int readfileconfenv(struct config_param *table1, struct config_param *table2,
                    const char *path, const char *skipPrefix) {
  if (path == nullptr) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  FILE *fp = std::fopen(path, "r");
  const int openErrno = fp == nullptr ? errno : 0;  // before anything else runs
  if (is_startup_file(path)) {
    struct stat st;
    if (fp == nullptr || ::fstat(fileno(fp), &st) != 0) {
      if (fp != nullptr) std::fclose(fp);
      vkerrno = VKE_NO_SUDOERS;
      return -1;
    }
    if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
      std::fclose(fp);
      vkerrno = VKE_SUDOERS_PERM;
      return -1;
    }
  } else if (fp == nullptr) {
    state.failedErrno = openErrno;
    vkerrno = VKE_NO_FILE;
    return -1;
  }
  const int rc = read_lines(
      table1, table2, skipPrefix,
      [fp](int *lineNum) { return getNextLineC_(fp, lineNum, 1); },
      [](const char *k, const char *v, struct config_param *t) {
        return setConfEnv(k, v, t) != 0;
      },
      [](const char *, const char *) {});
  std::fclose(fp);
  return rc;
}

int readconfenv_(struct config_param *table1, struct config_param *table2,
                 char *confPath) {
  const bool initMode = state.initenvMode;
  state.initenvMode = false;
  if (!all_null(table1) || !all_null(table2)) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  if (is_startup_file(confPath)) {
    return read_startup_files(table1, table2, confPath);
  }

  char direct[kPathSize];
  char *path = nullptr;
  if (!initMode && confPath != nullptr) {
    if (!format_path(direct, confPath, "vek.conf")) {
      keep_failed_path(confPath);
      vkerrno = VKE_NO_FILE;
      return -1;
    }
    path = direct;
  } else if (getVekConfPath_(confPath, &path) < 0) {
    return -1;
  }
  const int rc = readfileconfenv(table1, table2, path, nullptr);
  const int readErr = vkerrno;

  // The public reader keeps VEK_ENABLE_ORN in its private table (table1);
  // every other reader finds it in the base parameter table.
  const struct config_param *ownEntry =
      state.publicReader ? find_entry(table1, "VEK_ENABLE_ORN") : nullptr;
  const char *enableOrn = state.publicReader
                              ? (ownEntry != nullptr ? ownEntry->value : nullptr)
                              : base_value(VP_VEK_ENABLE_ORN);
  if (vk_equalsNoCase(enableOrn, "n")) state.ornEnabled = false;

  discard_foreign_orn_keys(table1);
  discard_foreign_orn_keys(table2);

  if (rc < 0) {
    vkerrno = readErr;
    if (readErr == VKE_NO_FILE) keep_failed_path(path);
    if (!(readErr == VKE_NO_FILE && isOrnMode())) return -1;
  }
  if (state.ornEnabled) {
    if (read_orn_conf(table1, table2, confPath, initMode) < 0) return -1;
  }
  // An ORN daemon gets here without vek.conf: orn.conf alone configures it.

  // An empty VEK_SERVER_HOSTS still asks the daemon: readhibconfenv then
  // looks for any non-empty host list.
  if (!getConfFromHib() || base_value(VP_VEK_SERVER_HOSTS) == nullptr) {
    return 0;
  }
  open_hib_log();
  return readhibconfenv(table1, table2);
}

int getOverride_(void) {
  if (state.overrideAllowed >= 0) return 1;
  struct config_param table[] = {{"VEK_ENV_OVERRIDE", nullptr}, {nullptr, nullptr}};
  const bool savedOrn = state.ornEnabled;
  state.ornEnabled = false;
  state.initenvMode = false;
  char dir[kPathSize];
  const int rc = sys_conf_dir(dir) ? readconfenv_(table, nullptr, dir) : -1;
  const int err = vkerrno;
  state.ornEnabled = savedOrn;
  int result = 1;
  if (rc < 0 && err == VKE_NO_FILE) {
    state.overrideAllowed = 1;
    result = -1;
  } else {
    state.overrideAllowed = vk_equalsNoCase(table[0].value, "N") ? 0 : 1;
  }
  std::free(table[0].value);
  vkerrno = err;
  return result;
}

int getAllowOverride(void) {
  if (state.overrideAllowed < 0) getOverride_();
  return state.overrideAllowed;
}

int getVekConfPath_(const char *confDir, char **path) {
  getOverride_();
  const bool allowed = state.overrideAllowed == 1;
  return resolve_conf_path(state.vekConfPath,
                           {allowed ? std::getenv("VEK_ENVDIR") : nullptr,
                            allowed ? confDir : nullptr},
                           "vek.conf", VKE_NO_FILE, path);
}

int getOrnConfPath_(const char *confDir, char **path) {
  return resolve_conf_path(state.ornConfPath,
                           {std::getenv("ORN_ENVDIR"), std::getenv("ORN_CONFDIR"),
                            base_value(VP_VEK_ORN_ENVDIR), confDir},
                           "orn.conf", VKE_NO_ORN_FILE, path);
}

int doEnvParams_(struct config_param *table) {
  if (table == nullptr) return 0;
  const char *noPack = std::getenv("VKB_INTERNAL_DISABLE_PACK_ENV");
  const bool skipPack = noPack != nullptr && noPack[0] != '\0';
  for (struct config_param *p = table; p->name != nullptr; ++p) {
    if (!state.ornEnabled && starts_with(p->name, "ORN_")) continue;
    if (skipPack && (std::strcmp(p->name, "VKB_PACK_MQVET") == 0 ||
                     std::strcmp(p->name, "VKB_MAX_PACK_JOBS") == 0 ||
                     std::strcmp(p->name, "VKB_PACK_SKIP_ERROR") == 0)) {
      continue;
    }
    const char *env = std::getenv(p->name);
    if (env != nullptr && !replace_value(p->value, env)) return -1;
  }
  return 0;
}

int vk_readconfenv(struct config_param *table, char *confDir) {
  // Refused before anything is read: the fallback below empties the table
  // it was given, which must never cost a caller values it passed in.
  if (!all_null(table)) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  state.publicReader = true;
  getOverride_();
  struct config_param own[] = {{"VEK_ENABLE_ORN", nullptr}, {nullptr, nullptr}};
  int rc = -1;
  if (state.overrideAllowed == 1) {
    rc = readconfenv_(own, table, confDir);
  }
  if (state.overrideAllowed != 1 || rc < 0) {
    // Whatever the first read left behind would make the second refuse
    // its tables; the system file is read into empty ones.
    const int err = vkerrno;
    clear_values(own);
    clear_values(table);
    char dir[kPathSize];
    rc = sys_conf_dir(dir) ? readconfenv_(own, table, dir) : -1;
    if (rc < 0 && state.overrideAllowed == 1 && vkerrno == VKE_NO_FILE && err != VKE_NO_FILE) {
      // Report why the given directory failed, not that the fallback is absent.
      vkerrno = err;
    }
  }
  state.publicReader = false;
  clear_values(own);
  return rc;
}

const char *getConfFailPath_(void) { return state.failedPath; }

int getConfFailErrno_(void) { return state.failedErrno; }

int getConfErrLine_(void) { return state.firstErrLine; }

}  // extern "C"
