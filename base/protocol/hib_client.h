#ifndef VEK_BASE_PROTOCOL_HIB_CLIENT_H
#define VEK_BASE_PROTOCOL_HIB_CLIENT_H

/* Client of the load information daemon (hib), which runs on every server
 * host; one of them is the master. Requests go over UDP (to the local
 * daemon, to the known master, to a named host, or to every master
 * candidate in turn) or over TCP to the master, with retries and
 * wrong-master redirection. Bodies are encoded and decoded by the routines
 * of hib_xdr.h.
 *
 * Sockets, addresses, channels, flags and caches are process-wide and
 * unlocked: one thread at a time uses the library. They are created by the
 * first call and kept for the process; channels are closed and reopened on
 * errors and when the master changes.
 *
 * Every function that fails sets vkerrno: VKE_BAD_XDR encoding or decoding,
 * VKE_MSG_SYS sending, VKE_MASTR_UNKNW no master can be located,
 * VKE_HIB_DOWN the local daemon does not answer or a TCP connection fails,
 * VKE_TIME_OUT time-out, VKE_HIB_NOT_SERVICE no port, VKE_BAD_HOSTNAME a host
 * that does not resolve, VKE_CONF_NOT_READY the daemon's configuration is
 * not ready; other reply statuses are translated by err_return_. */

#include <netinet/in.h>
#include <sys/socket.h>

#include "base/protocol/header.h"
#include "base/protocol/hib_xdr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Call option bits. */
#define HIB_OPT_SEND_ONLY 0x1   /* send only, do not wait for a reply */
#define HIB_OPT_LOCAL 0x2       /* prefer the local daemon without candidates */
#define HIB_OPT_TCP 0x4         /* use TCP */

/* Address slots and their channels. */
#define HIB_SLOT_PRIMARY 0 /* the local daemon (loopback), UDP */
#define HIB_SLOT_MASTER 1  /* the master's daemon, UDP */
#define HIB_SLOT_UNBOUND 2 /* any other host, UDP, not connected */
#define HIB_SLOT_TCP 3     /* the master's daemon, TCP */

/* Fixed sizes of a call. */
#define HIB_REQ_BUF_SIZE 262144
#define HIB_REQ_BUF_EXTRA 16384 /* added to a size function's result */
#define HIB_DEBUG_PORT 36000    /* port when ORN_HIB_DEBUG is set */
#define HIB_MULTICAST_WAIT_MS 5000
#define HIB_SERVER_HOSTS_WAIT_MS 20000

/* Encoded size of a request, for requests whose size varies. */
typedef int (*hibXdrSizeProc)(void *request);

/* Sends one request and decodes its reply. opCode is the operation; request
 * is encoded with requestRoutine (both may be null for an empty body) and
 * the reply body decoded into reply with replyRoutine (both may be null).
 * host null means the master. options: HIB_OPT_*. replyHeader, when given,
 * receives the reply's header. Returns 0, or -1 with vkerrno set. */
int callHib_(int opCode, void *request, vekXdrProc requestRoutine, void *reply,
             vekXdrProc replyRoutine, char *host, int options, struct ORNHeader *replyHeader);

/* Same, with a request buffer of sizeFunction(request) + HIB_REQ_BUF_EXTRA
 * bytes instead of HIB_REQ_BUF_SIZE (sizeFunction may be null). */
int callHibVarXdrSize_(int opCode, void *request, vekXdrProc requestRoutine,
                       hibXdrSizeProc sizeFunction, void *reply, vekXdrProc replyRoutine,
                       char *host, int options, struct ORNHeader *replyHeader);

/* One UDP request: sends requestLength bytes of requestBuffer and receives
 * the reply with the request's refCode into replyBuffer, which must hold
 * replyBufferSize + 1 bytes (a reply of more than replyBufferSize bytes is
 * refused with VKE_BAD_XDR). Follows wrong-master replies. Returns the
 * number of reply bytes received (0 with HIB_OPT_SEND_ONLY), or -1. */
int callHibUdp_(char *requestBuffer, char *replyBuffer, int requestLength, int replyBufferSize,
                struct ORNHeader *requestHeader, char *host, int options);

/* The same request to each host of VEK_SERVER_HOSTS in order, for use after
 * the master could not be reached. Returns the reply length, or -1. */
int callHibServerHosts(char *requestBuffer, char *replyBuffer, int requestLength,
                       int replyBufferSize, struct ORNHeader *requestHeader, int options);

/* One TCP request to the master, or to host when given. On success
 * *replyHeader holds the reply's header and *replyBody a malloc'd body of
 * replyHeader->length bytes (null when empty) that the caller frees.
 * Returns 0, or -1. */
int callHibTcp_(char *requestBuffer, int requestLength, char *host,
                struct ORNHeader *replyHeader, char **replyBody);

/* Initialises port, address family, slots and time-outs once per process.
 * Returns 0, or -1. */
int initHibSock_(void);
/* A UDP channel, connected to address when given; privileged when the
 * effective user is root. Returns the channel, or -1. */
int createHibSock_(const struct sockaddr *address);
/* Receives one datagram of at most size bytes on channel, waiting at most
 * the receive time-out. Returns its length, or -1 (VKE_TIME_OUT, ...). */
int rcvreply_(int channel, char *buffer, int size);

/* Operation 4 (cluster name, at least HIB_CLUSTERNAME_BUF bytes of buffer)
 * or 5 (master host name; the master's addresses are remembered). Returns 0,
 * or -1. */
int getname_(int opCode, char *buffer, int size);

/* The cluster's name, cached after the first success; null on failure. */
char *vk_getclustername(void);
/* The master host's name in static storage (at most HIB_HOSTNAME_MAX
 * characters); null on failure. */
char *vk_getmastername(void);

/* Operation 10 to host (null: the master). Result of callHib_. */
int pingHib(char *host);

/* Cluster information for resourceRequirement (null for none) and the
 * clusters named in clusterNames (nameCount entries; 0 for all). *count
 * receives the number of records. The records live in static storage valid
 * until the next call. Null on failure (VKE_BAD_ARGS for names missing,
 * VKE_BAD_CLUSTER for a name that is not a cluster). */
struct clusterInfo *vk_clusterinfo(char *resourceRequirement, int *count, char **clusterNames,
                                   int nameCount, int options);

/* 1 when name is one of the cluster names the daemon knows, 0 when not (or
 * null), -1 when the list cannot be fetched. The list is fetched once. */
int vk_isclustername(const char *name);

/* The port written after the first ':' of host plus serviceId (0 to 3); -1
 * when host has no ':'. */
int Getportbyhost_(const char *host, int serviceId);

/* The number of tries of a call: VEK_HIB_API_NTRIES (1 to 65535), else 1.
 * Decided once. */
int getRetryNum(void);

/* Load information (operation 2) of the hosts in hostList (listSize
 * entries; 0 for every host) for resourceRequirement (null for none).
 * *count receives the number of records, which live in static storage
 * valid until the next call. Null on failure. vk_load asks for every host. */
struct hostLoad *vk_loadinfo(char *resourceRequirement, int *count, int options, char **hostList,
                             int listSize);
struct hostLoad *vk_load(char *resourceRequirement, int *count, int options);
/* Forces load requests over TCP even when they concern only this host. */
void set_loadinfo_UseTcp(int on);

/* Flags of the embedding program. */
void callHibUdpEnforceMulticast_(int on);
void vk_callHibUdpOptimize(int on);

#ifdef __cplusplus
}
#endif

#endif
