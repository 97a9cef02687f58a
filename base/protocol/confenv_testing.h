#ifndef VEK_BASE_PROTOCOL_CONFENV_TESTING_H
#define VEK_BASE_PROTOCOL_CONFENV_TESTING_H

// Test seam of the configuration environment. Production code never calls
// these: the system configuration directory stays the build's VEK_SYSCONFDIR
// ("/etc" unless the build says otherwise) and the state lives for the
// process. Tests point the directory at a scratch tree so that they never
// read or write the machine's own vek.conf or start-up files, and start each
// case from a fresh process state.
#include "base/protocol/hib_client.h"

namespace vek::confenv_testing {

// The daemon call used when the configuration is fetched from the load
// information daemon. (The sleep between its retries is vk_env()->sleepMs.)
using HibCall = int (*)(int opCode, void *request, vekXdrProc requestRoutine, void *reply,
                        vekXdrProc replyRoutine, char *host, int options,
                        struct ORNHeader *replyHeader);

// Replaces it; null restores the real one. Reset restores it too.
void SetHibCall(HibCall call);

// Uses dir instead of the system configuration directory; null restores it.
void SetSysConfDir(const char *dir);

// Frees every value of the base and start-up parameter tables and returns
// all cached decisions and flags to their state at process start (keeping
// the directory set by SetSysConfDir).
void Reset();

}  // namespace vek::confenv_testing

#endif
