// Loading of optional plug-in libraries under the ownership rule.
#include "base/protocol/plugin_lib.h"

#include <dlfcn.h>
#include <syslog.h>

#include "base/runtime/vklog.h"

extern "C" {

// Rules are tested in order and only the first one broken is logged, so a group-writable file that
// root does not own is reported for its owner; a file that passes all three returns 0.
int soFileRefused_(const struct stat *st, const char *caller, const char *path) {
  if (S_ISLNK(st->st_mode)) {
    vk_syslog(LOG_WARNING, "%s: Library %s must not be a symbolic link", caller, path);
  } else if (st->st_uid != 0) {
    vk_syslog(LOG_WARNING, "%s: Library %s must be owned by root", caller, path);
  } else if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    vk_syslog(LOG_WARNING, "%s: Library %s must not be writable by group or other", caller,
              path);
  } else {
    return 0;
  }
  return 1;
}

void *soOpen_(const char *path) {
  struct stat st;
  // lstat rather than stat, so a symbolic link is judged as itself and refused instead of being
  // followed; a missing path returns null without any log.
  if (path == nullptr || lstat(path, &st) != 0) return nullptr;
  if (soFileRefused_(&st, "soOpen_", path)) return nullptr;
  void *handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *why = dlerror();
    vk_syslog(LOG_DEBUG, "%s: %s", "soOpen_", why != nullptr ? why : path);
  }
  return handle;
}

}  // extern "C"
