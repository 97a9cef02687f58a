#ifndef VEK_BASE_PROTOCOL_HIB_H
#define VEK_BASE_PROTOCOL_HIB_H

#include "base/protocol/header.h"
#include "base/protocol/hib_xdr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sends one request to the load information daemon and decodes its reply.
 * opCode is the operation; request is encoded with requestRoutine and the
 * reply body decoded into reply with replyRoutine. host null means the
 * master. options: 1 send only, 2 prefer the local daemon, 4 use TCP. When
 * replyHeader is given it receives the reply's header. Returns 0, or -1 with
 * vkerrno set. */
int callHib_(int opCode, void *request, vekXdrProc requestRoutine, void *reply,
             vekXdrProc replyRoutine, char *host, int options, struct ORNHeader *replyHeader);

/* The local cluster's name (cached after the first success), or null with
 * vkerrno set. */
char *vk_getclustername(void);


#ifdef __cplusplus
}
#endif

#endif
