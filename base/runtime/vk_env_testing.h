#ifndef VK_ENV_TESTING_H
#define VK_ENV_TESTING_H

/* Test-only: replace the libraries' environment as a whole. */

#include "base/runtime/vk_env.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs env (copied; every member must be non-null). A null argument
 * restores the production record. */
void vk_setEnv(const struct vkEnv *env);

#ifdef __cplusplus
}

/* Installs a record for the lifetime of the object and restores the one that
 * was in place before. Typical use: copy vk_defaultEnv(), change members,
 * construct a ScopedVkEnv. */
class ScopedVkEnv {
 public:
  explicit ScopedVkEnv(const vkEnv &env) : saved_(*vk_env()) { vk_setEnv(&env); }
  ~ScopedVkEnv() { vk_setEnv(&saved_); }
  ScopedVkEnv(const ScopedVkEnv &) = delete;
  ScopedVkEnv &operator=(const ScopedVkEnv &) = delete;

 private:
  vkEnv saved_;
};
#endif

#endif
