#ifndef VEK_BATCH_CALLMASTER_H
#define VEK_BATCH_CALLMASTER_H

#include "base/protocol/header.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Extra data sent after the request (job submission only): stores in *data
 * the bytes to send (they stay owned by arg) and returns their number, or -1
 * when there is nothing that can be sent. */
typedef int (*vkbPostSendProc)(void *arg, char **data);

/* Sends an encoded request (header, credential, body) to the master batch
 * daemon and reads its reply. clusterName null means the local cluster.
 * On success *reply receives the heap reply body (the caller frees it; null
 * when the body is empty), *replyHdr the decoded reply header, and the result
 * is the body length (0 or more). connection, when given, receives the open
 * connection instead of it being closed. Returns -1 with vkberrno (and for
 * base library failures vkerrno) set on failure.
 * A query refused because of the master's concurrent-query limit (230, 628)
 * is tried again after step x k seconds (kpdRetrySleep, k the retry number)
 * until the tries limit (kpdTries) is spent. */
int callmaster(char *clusterName, char *request, int requestLength, char **reply,
               struct ORNHeader *replyHdr, int *connection, vkbPostSendProc postSend,
               void *postSendArg);

/* One request to the master batch daemon (or a query proxy) with its own
 * retries of unreachable, refusing or busy masters; arguments and result as
 * callmaster, without the concurrent-query retries. */
int callkpd(char *clusterName, char *request, int requestLength, char **reply,
            struct ORNHeader *replyHdr, int *connection, vkbPostSendProc postSend,
            void *postSendArg);

/* The same request to the job broker (getJbHost on getJbPort). */
int callJb(char *clusterName, char *request, int requestLength, char **reply,
           struct ORNHeader *replyHdr, int *connection, vkbPostSendProc postSend,
           void *postSendArg);

/* Ports in network byte order, each found once per process; 0 when there is
 * none. get_kpd_port sets vkberrno 56 when the batch service has no port. */
unsigned short get_kpd_port(void);
unsigned short get_kpd_queryport(void);
unsigned short get_proxy_port(void);
unsigned short getJbPort(void);

/* 1 when queries may use the query port (VKB_QUERY_PORT with
 * VKB_QUERY_PORT_ENH or VKB_QUERY_ENH "y"), else 0. */
int isQueryPortEnh(void);
/* 1 when opCode is a query operation, else 0. */
int isQueryReq(int opCode);

/* The master host's name (private storage, valid until the master is looked
 * up again), or null with vkberrno 53 (cause in vkerrno). */
char *getMasterName(void);
/* Forgets the remembered master name so that the next getMasterName looks
 * the master up again. */
void forgetMasterName_(void);
/* Master-name caching (off at start): on, a found name is also kept as the
 * cached name and the client cache file is removed. Job submission with
 * retries uses it. Returns the previous setting. */
int setMasterNameCaching_(int on);
/* The client cache file name into buf (size bytes): 0, or -1 when the
 * configuration directory or the local host name is unknown or the name does
 * not fit. */
int getClientCacheFileName_(char *buf, int size);

/* VKB_JOBBROKER_HOST, else the master host; null with vkberrno set. */
char *getJbHost(void);

/* The number of tries of a master call: VKB_NTRIES, or 2147483647 (no
 * limit) when it is not set. Read once. */
int kpdTries(void);
/* Retry step in seconds after a concurrent-query refusal:
 * VKB_QUERY_RETRY_INTERVAL_STEP when a positive integer, else 1. */
int kpdRetrySleep(void);

/* Waiting messages on standard error: the configured text (VKB_KPD_*_MSG)
 * when not empty, nothing when empty, else the built-in text. */
void printKpdDownMsg(void);
void printKpdBusyMsg(void);
void printKpdConnectFailMsg(void);
void printKpdRetryMsg(void);

/* A query proxy candidate; state -1 marks one that failed in this call. */
struct proxyHost {
  char *hostName;
  int state;
};
/* The proxies of VEK_PROXY_HOSTS that the load information daemon knows and
 * does not report unavailable, in configured order; *count receives their
 * number. Null when there are none. Free with clear_proxylist. */
struct proxyHost *get_proxy_list(int *count);
void clear_proxylist(struct proxyHost *list, int count);

#ifdef __cplusplus
}
#endif

#endif
