#ifndef VEK_BATCH_CALLMASTER_TESTING_H
#define VEK_BATCH_CALLMASTER_TESTING_H

/* Test-only entry points of the master calls. Production code never calls
 * them. */

#include "batch/callmaster.h"

#ifdef __cplusplus
extern "C" {
#endif

/* While set, callmaster hands every call to proc instead of the network.
 * Returns the previous replacement (null for none). */
typedef int (*vkbCallmasterProc)(char *clusterName, char *request, int requestLength,
                                 char **reply, struct ORNHeader *replyHdr, int *connection,
                                 vkbPostSendProc postSend, void *postSendArg);
vkbCallmasterProc vkb_set_callmaster_for_testing(vkbCallmasterProc proc);

#ifdef __cplusplus
}

namespace vek::callmaster_testing {

// Returns ports, tries limit, remembered and cached master names, the
// plug-in (closed) and the configuration directory to their state at
// process start.
void ResetMasterCalls();

// Replaces the random choice of a query proxy (an index below count); null
// restores it.
void SetProxyPick(int (*pick)(int count));

}  // namespace vek::callmaster_testing
#endif

#endif
