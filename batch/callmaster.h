#ifndef VEK_BATCH_CALLMASTER_H
#define VEK_BATCH_CALLMASTER_H

#include "base/protocol/header.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Extra data sent after the request (job submission only). */
typedef int (*vkbPostSendProc)(void *arg);

/* Sends an encoded request (header, credential, body) to the master batch
 * daemon and reads its reply. clusterName null means the local cluster.
 * On success *reply receives the heap reply body (the caller frees it; null
 * when the body is empty), *replyHdr the decoded reply header, and the result
 * is the body length (0 or more). connection, when given, receives the open
 * connection instead of it being closed. Returns -1 with vkberrno (and for
 * base library failures vkerrno) set on failure. */
int callmaster(char *clusterName, char *request, int requestLength, char **reply,
               struct ORNHeader *replyHdr, int *connection, vkbPostSendProc postSend,
               void *postSendArg);

#ifdef __cplusplus
}
#endif

#endif
