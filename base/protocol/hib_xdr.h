#ifndef VEK_BASE_PROTOCOL_HIB_XDR_H
#define VEK_BASE_PROTOCOL_HIB_XDR_H

/* Bodies of the requests and replies exchanged with the load information
 * daemon, both directions. The client encodes requests and decodes replies;
 * a daemon (or a stand-in for one) does the reverse with the same routines.
 *
 * Every decoder works on an XDR memory stream over the bytes received and
 * trusts no length or count from the wire: strings longer than their field
 * and counts that the remaining bytes cannot hold fail the decode, and a
 * failed decode leaves nothing allocated. Routines have the vekXdrProc
 * shape so they plug into callHib_ and xdr_encodeMsg_ORN directly. */

#include <netinet/in.h>
#include <rpc/types.h>
#include <rpc/xdr.h>

#include "base/runtime/msg_header.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Operation codes of the daemon. */
#define HIB_OP_LOAD 2
#define HIB_OP_CLUSTER_NAME 4
#define HIB_OP_MASTER_INFO 5
#define HIB_OP_CLUSTER_INFO 9
#define HIB_OP_PING 10
#define HIB_OP_CLUSTER_LIST 12
#define HIB_OP_CONF_FILE 19

/* Reply statuses (the reply header's opCode). */
#define HIBE_NO_ERR 1
#define HIBE_WRONG_MASTER 2
#define HIBE_NO_MASTER 8
#define HIBE_CONF_NOT_READY 26

/* Wire limits of the names, in characters, and the buffers that hold them
 * (one more byte for the terminating NUL). */
#define HIB_CLUSTERNAME_MAX 40 /* cluster names in lists and records */
#define HIB_HOSTNAME_MAX 64    /* host names */
#define HIB_RESREQ_MAX 512     /* resource requirement texts */
#define HIB_CONFNAME_MAX 255   /* configuration file names */
/* The cluster name reply is read into a 40-byte buffer: 39 characters. */
#define HIB_CLUSTERNAME_BUF 40
/* Largest reply body a daemon call accepts (the reply buffer). */
#define HIB_REPLY_BUF_SIZE 524288

/* Operation 4, cluster name.
 *   request: none
 *   reply:   name   XDR string, at most 39 characters
 * body: a char buffer of HIB_CLUSTERNAME_BUF bytes. */
bool_t xdr_hibClusterName(XDR *xdrs, void *name, struct ORNHeader *hdr);

/* Operation 5, master host; also the body of a wrong-master reply (status 2)
 * to any operation.
 *   hostName   XDR string, at most 64 characters
 *   addr       xdr_address (4 bytes, IPv4, network order)
 *   portno     xdr_portno  (2 bytes padded to 4, network order): the
 *              daemon's TCP port */
struct masterInfo {
  char hostName[HIB_HOSTNAME_MAX + 1];
  struct in_addr addr;
  in_port_t portno;
};
bool_t xdr_masterInfo(XDR *xdrs, void *info, struct ORNHeader *hdr);

/* Operation 12, cluster list.
 *   request: none
 *   reply:   count  XDR int
 *            names  count XDR strings, at most 40 characters each */
struct hibClusterList {
  int count;
  char (*names)[HIB_CLUSTERNAME_MAX + 1]; /* heap, count entries */
};
bool_t xdr_hibClusterList(XDR *xdrs, void *list, struct ORNHeader *hdr);
void freeHibClusterList(struct hibClusterList *list);

/* Operation 9, cluster information (over TCP).
 *   request: resReq       XDR string, at most 512 characters ("" for none)
 *            numClusters  XDR int
 *            options      XDR int
 *            clusterNames numClusters XDR strings, at most 40 characters
 *   reply:   count        XDR int, the number of cluster records
 *            resources    one length-prefixed element (xdr_arrayElement):
 *                           numResources  XDR int
 *                           names         numResources XDR strings, at
 *                                         most 40 characters each
 *            clusters     count length-prefixed elements, each:
 *                           clusterName   XDR string, at most 40
 *                           masterName    XDR string, at most 64
 *                           managerName   XDR string, at most 40
 *                           status, numServers, numClients, managerId,
 *                           numResources, numTypes, numModels, numAdmins,
 *                           flags, reserved      ten XDR ints
 * Bytes of an element beyond these fields are skipped. */
struct hibClusterInfoReq {
  char *resReq;        /* null encodes as "" */
  int numClusters;
  int options;
  char **clusterNames; /* numClusters texts */
};
/* The request decoder allocates resReq and the names; freeHibClusterInfoReq
 * releases them. */
bool_t xdr_hibClusterInfoReq(XDR *xdrs, void *req, struct ORNHeader *hdr);
void freeHibClusterInfoReq(struct hibClusterInfoReq *req);

#define HIB_CLUSTER_STATUS_OK 0x1 /* bit of status: the cluster is in order */

struct clusterInfo {
  char clusterName[HIB_CLUSTERNAME_MAX + 1];
  int status;
  char masterName[HIB_HOSTNAME_MAX + 1];
  char managerName[HIB_CLUSTERNAME_MAX + 1];
  int numServers;
  int numClients;
  int managerId;
  int numResources;
  int numTypes;
  int numModels;
  int numAdmins;
  int flags;
  int reserved;
};
struct hibClusterInfoReply {
  int count;
  int numResources;
  char (*resources)[HIB_CLUSTERNAME_MAX + 1]; /* heap, numResources entries */
  struct clusterInfo *clusters;               /* heap, count entries */
};
bool_t xdr_hibClusterInfoReply(XDR *xdrs, void *reply, struct ORNHeader *hdr);
void freeHibClusterInfoReply(struct hibClusterInfoReply *reply);

/* Operation 2, load information.
 *   request: options      XDR int
 *            resReq       XDR string, at most 512 characters ("" for none)
 *            numHosts     XDR int, 0 for every host
 *            hostNames    numHosts XDR strings, at most 64 characters
 *   reply:   numHosts     XDR int
 *            hosts        numHosts length-prefixed elements, each:
 *                           hostName    XDR string, at most 64
 *                           numStatus   XDR int, 1..HIB_LOAD_MAX_STATUS
 *                           status      numStatus XDR u_ints
 *                           numIndices  XDR int, 0..HIB_LOAD_MAX_INDICES
 *                           li          numIndices XDR floats
 * Status words beyond HIB_LOAD_MAX_STATUS and load indices beyond
 * HIB_LOAD_MAX_INDICES are refused. */
#define HIB_LOAD_MAX_STATUS 8
#define HIB_LOAD_MAX_INDICES 64
/* Bit of the first status word: the host is not available. */
#define HIB_LOAD_STATUS_UNAVAIL 0x10000u

struct hibLoadReq {
  int options;
  char *resReq;     /* null encodes as "" */
  int numHosts;
  char **hostNames; /* numHosts texts */
};
bool_t xdr_hibLoadReq(XDR *xdrs, void *req, struct ORNHeader *hdr);
void freeHibLoadReq(struct hibLoadReq *req);
/* Upper bound of the encoded size of req, for callHibVarXdrSize_. */
int hibLoadReqSize(void *req);

struct hostLoad {
  char hostName[HIB_HOSTNAME_MAX + 1];
  int numStatus;
  unsigned int status[HIB_LOAD_MAX_STATUS];
  int numIndices;
  float li[HIB_LOAD_MAX_INDICES];
};
struct hibLoadReply {
  int numHosts;
  struct hostLoad *hosts; /* heap, numHosts entries */
};
bool_t xdr_hibLoadReply(XDR *xdrs, void *reply, struct ORNHeader *hdr);
void freeHibLoadReply(struct hibLoadReply *reply);

/* Operation 19, configuration file.
 *   request: fileName   XDR string, at most 255 characters
 *   reply:   contents   XDR string, as long as the reply holds (the
 *                       daemon's copy of the file); the decoder allocates
 *                       it */
struct hibConfRequest {
  char fileName[HIB_CONFNAME_MAX + 1];
};
struct hibConfReply {
  char *contents; /* heap, released by freeHibConfReply */
};
bool_t xdr_hibConfRequest(XDR *xdrs, void *request, struct ORNHeader *hdr);
bool_t xdr_hibConfReply(XDR *xdrs, void *reply, struct ORNHeader *hdr);
void freeHibConfReply(struct hibConfReply *reply);

/* Operation 10 (ping) has neither request nor reply body. */

/* A string of at most max characters into buf (max + 1 bytes), both
 * directions. Decoding refuses a longer string before reading it and always
 * leaves buf terminated. Returns 1 or 0. */
bool_t xdr_boundedString(XDR *xdrs, char *buf, unsigned int max);

#ifdef __cplusplus
}
#endif

#endif
