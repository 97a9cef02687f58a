#ifndef VEK_BATCH_ERRORS_H
#define VEK_BATCH_ERRORS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The batch library's process-wide error number, 0 for no error. Every vkb_*
 * function that fails sets it; texts come from the batch message table. */
extern int vkberrno;

/* Names of the codes that library code sets. The numbers are fixed: they are
 * part of the library's contract and index the batch message table. */
enum {
  VKBE_NO_ERROR = 0,
  VKBE_BAD_HOST = 23,       /* bad host, host group or cluster name */
  VKBE_NON_VEK_HOST = 34,   /* request from a non-cluster host rejected */
  VKBE_BAD_ARG = 35,
  VKBE_LIB_INTERNAL = 52,
  VKBE_BASE_LIB = 53,    /* the cause is in vkerrno */
  VKBE_SYS_CALL = 54,    /* the cause is in errno */
  VKBE_NO_MEM = 55,
  VKBE_SERVICE_NOT_REGISTERED = 56,
  VKBE_NO_SHAREDIR = 57,
  VKBE_PROTOCOL = 60,
  VKBE_XDR = 61,
  VKBE_KPD_TIMEOUT = 63,    /* the proxy's wait for the master timed out */
  VKBE_CONNECT_TIMEOUT = 64,
  VKBE_CONN_REFUSED = 65,
  VKBE_NOT_CONNECTED = 67,  /* the proxy has no master connection */
  VKBE_BAD_CLUSTER = 83,
  VKBE_JOB_QUERY_LIMIT = 230, /* concurrent job query limit reached */
  VKBE_QUERY_LIMIT = 628,     /* concurrent query limit reached */
  /* a command that must not run inside a job forwarded from another cluster
   * was started there */
  VKBE_FORWARDED_CMD_DENIED = 473
};

/* Address of vkberrno. */
int *vkb_errno(void);

/* Text for the current vkberrno, in one static buffer that the next call
 * overwrites. Numbers outside the table read "Unknown batch system error
 * number <n>"; 53 appends the base library's text for vkerrno and 54 the
 * system's description of errno. Never null. */
char *vkb_sysmsg(void);

/* Writes "<prefix>: <text>\n" (or "<text>\n" without prefix) to stderr. */
void vkb_perror(char *prefix);

/* A newly allocated "<prefix>: <text>" (or the text alone without prefix),
 * at most 255 characters; the caller frees it. Null with vkerrno 23 when
 * memory runs out. */
char *vkb_sperror(char *prefix);

#ifdef __cplusplus
}
#endif

#endif
