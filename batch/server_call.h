#ifndef VEK_BATCH_SERVER_CALL_H
#define VEK_BATCH_SERVER_CALL_H

/* One try of a batch request against one server: connect, confirm the
 * connection with the batch handshake, send the request, read the reply.
 * The master calls (callmaster.h) decide on retries from the result: -1 is
 * final, -2 is a connection-level failure that may be tried again. */

#include "base/protocol/header.h"
#include "batch/callmaster.h"

#ifdef __cplusplus
extern "C" {
#endif

/* call_server option bits, combined with |. */
#define CALL_SERVER_NO_WAIT_REPLY 0x1  /* nothing is read back; result 0 */
#define CALL_SERVER_USE_SOCKET 0x2     /* use *connection instead of connecting */
#define CALL_SERVER_NO_HANDSHAKE 0x4   /* no handshake; a failed exchange gives -2 */
#define CALL_SERVER_ENQUEUE_ONLY 0x8   /* only queue the request on the channel */
#define CALL_SERVER_NOT_PRIVILEGED 0x10 /* no privileged source port */
#define CALL_SERVER_NON_BLOCK 0x40     /* connect without waiting */
#define CALL_SERVER_NON_BLOCK2 0x80    /* connect without waiting */
#define CALL_SERVER_ONLY_RECV 0x800    /* send nothing, only wait for the reply */
#define CALL_SERVER_KEEP_ON_FAIL 0x1000 /* a failed exchange hands the channel back */
#define CALL_SERVER_PROXY 0x2000       /* through a query proxy: its codes 63, 64, 67 count */

/* The handshake: the client sends a bare header with this opCode and the
 * server confirms with the second. */
#define VKB_HANDSHAKE_REQ 1024
#define VKB_HANDSHAKE_OK 1023

/* Largest reply body getServerMsg accepts. */
#define VKB_MAX_REPLY_LEN 16777216

/* One request/reply exchange with host:port (port in network byte order).
 * connectTimeout and receiveTimeout are seconds (receive 0: wait without
 * limit; connect negative: do not wait for the connect). On success *reply
 * holds the heap reply body (the caller frees it; null when empty or with
 * CALL_SERVER_NO_WAIT_REPLY), *replyHeader the reply header, and the result
 * is the header's length (0 with CALL_SERVER_NO_WAIT_REPLY or
 * CALL_SERVER_ENQUEUE_ONLY). When connection is given the open channel is
 * stored there instead of being closed. postSend, when given, supplies data
 * sent after the request.
 * Failures set vkberrno: -2 for a failed connect (23, 53, 64, 65), a refused
 * handshake (53, 61 or the server's answer code), a missing connection slot
 * with CALL_SERVER_USE_SOCKET (35), a failed exchange with
 * CALL_SERVER_NO_HANDSHAKE or a failed enqueue; -1 for a failed exchange
 * otherwise (53, cause in vkerrno: VKE_TIME_OUT when the reply did not come
 * within receiveTimeout). */
int call_server(char *host, unsigned short port, char *request, int requestLength, char **reply,
                struct ORNHeader *replyHeader, int connectTimeout, int receiveTimeout,
                int *connection, vkbPostSendProc postSend, void *postSendArg, int options);

/* A connected stream channel to host:port (network order), or -1 with
 * vkberrno 23 (host unknown), 64 (connect timed out), 65 (refused or host
 * unreachable) or 53 (cause in vkerrno). A failed connect is tried once
 * more when a fresh look-up of the host gives another address. privileged
 * asks for a source port below 1024, granted only to root. A negative
 * connectTimeout starts the connect without waiting for it. */
int serv_connect(char *host, unsigned short port, int connectTimeout, int privileged);

/* The handshake on channel when doIt is non-zero, waiting connectTimeout
 * seconds (0: without limit) for the answer. 0 on success, else -1 with
 * vkberrno 61 (encoding), 53 (exchange, cause in vkerrno) or the code the
 * server answered with. */
int handShake_(int channel, int doIt, int connectTimeout);

/* Reads one reply (header, then body) from a plain socket. Returns the body
 * length with *body a malloc'd buffer the caller frees (0 for an empty body,
 * *body untouched), or -1 with vkberrno 54 (read failure), 61 (header does
 * not decode), 60 (length above VKB_MAX_REPLY_LEN, the body is not read) or
 * 55 (no memory). The socket is closed on every failure but the last. */
int getServerMsg(int socket, struct ORNHeader *header, char **body);

/* The refCode of the last reply getServerMsg read. */
unsigned short getServerMsgRefCode_(void);

#ifdef __cplusplus
}
#endif

#endif
