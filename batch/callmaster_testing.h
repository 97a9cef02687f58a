#ifndef VEK_BATCH_CALLMASTER_TESTING_H
#define VEK_BATCH_CALLMASTER_TESTING_H

/* Test-only: answer master calls without the network. */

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
#endif

#endif
