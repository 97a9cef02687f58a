#ifndef VEK_BASE_RUNTIME_CHANNEL_H
#define VEK_BASE_RUNTIME_CHANNEL_H

/* Communication channels: every daemon connection and datagram socket of
 * the libraries is a slot of one process-wide table, named by its index
 * (chfd). A slot carries the descriptor, its kind and connection state and,
 * for event-driven use, queues of outgoing and incoming buffers.
 *
 * The table holds as many slots as the process may open descriptors (at
 * most 65535; 256 when the limit cannot be read). Released numbers are
 * handed out again first.
 *
 * Every failing call returns -1 and sets vkerrno: VKE_MSG_SYS send/receive
 * failure, VKE_HIB_DOWN datagram peer refused, VKE_SOCK_SYS socket call
 * failure (errno kept), VKE_TIME_OUT, VKE_MALLOC, VKE_CONN_SYS connect
 * failure, VKE_SELECT_SYS wait failure, VKE_NO_CHAN table full, VKE_BAD_CHAN
 * number outside the table or free slot, VKE_INTERNAL wrong state, type or
 * family, VKE_PROTOCOL oversize reply. A failed operation leaves the channel
 * open unless stated; callers close it.
 *
 * The table is unlocked: the libraries use it from one thread. All system
 * calls go through vk_env(). */

#include <sys/socket.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ORNHeader;

/* A queue element; a queue head is a Buffer linked to itself. */
struct Buffer {
  struct Buffer *forw;
  struct Buffer *back;
  char *data;  /* owned by the buffer */
  int pos;     /* bytes already transferred */
  int len;     /* message length */
  int stashed; /* non-zero while held back */
};

/* Channel types and states. */
#define CH_TYPE_UDP 0
#define CH_TYPE_TCP 1
#define CH_FREE 0
#define CH_DISC 1   /* socket open, not connected */
#define CH_PRECONN 2 /* non-blocking connect in progress */
#define CH_CONN 3

/* flag bit: the descriptor belongs to someone else; chanClose_ keeps it. */
#define CHAN_FLAG_FOREIGN_FD 0x1

struct chanData {
  int handle;   /* descriptor, -1 when the slot is free */
  int type;     /* CH_TYPE_TCP or CH_TYPE_UDP */
  int state;    /* CH_FREE .. CH_CONN */
  int prestate; /* state before the last transition (event mode) */
  int chanerr;  /* last error on the channel, 0 when none */
  struct Buffer *send; /* queue heads, null until created */
  struct Buffer *recv;
  int revents2; /* events of the last poll (event mode) */
  int flag;
};

/* A message handed to chanRpc_: len bytes at data; when next is given its
 * bytes follow on the wire, preceded by its length as a 4-byte integer in
 * network byte order. For a reply chanRpc_ fills data (malloc'd, the
 * caller frees it; null for an empty body) and len. */
struct chanMsgBuf {
  char *data;
  int len;
  struct chanMsgBuf *next;
};

/* chanClientSocketExt_ option bits. */
#define CHAN_OPT_PRIVILEGED 0x1

/* chanSetMode_ bits. */
#define CHAN_MODE_BLOCK 0x1
#define CHAN_MODE_NONBLOCK 0x2
#define CHAN_MODE_NODELAY 0x4

/* fd_select event bits. */
#define FD_SELECT_READ 0x1
#define FD_SELECT_WRITE 0x2
#define FD_SELECT_EXCEPT 0x4

/* Replies longer than this are refused on anything but a stream channel. */
#define CHAN_MAX_DGRAM_REPLY 536870912

/* What the channels need from the configuration; installed by the
 * configuration environment. Every member may be null. */
struct chanConfig {
  /* 1: non-privileged ports allowed; 0: privileged ports enforced;
   * negative or null member: no configuration, the caller's bit stands. */
  int (*nonPrivilegedPorts)(void);
  /* The configured value of a key (VEK_MC_TCP_KEEPALIVE,
   * VEK_UDP_PORT_RANGE), null when unset. */
  const char *(*param)(const char *key);
  /* Non-zero when message headers carry the strict-checking fields. */
  int (*strictHeader)(void);
};
/* Installs cfg (copied); null removes it. */
void chanSetConfig_(const struct chanConfig *cfg);
/* While on, the caller's privileged-port bit is kept whatever the
 * configuration allows. */
void chanSetPortOverride_(int on);
/* UDP daemon mode: datagram sockets bind inside VEK_UDP_PORT_RANGE. */
void chanSetUdpDaemonMode_(int on);

/* ---- table ----------------------------------------------------------------- */

/* Builds the table on the first call; later calls return 0 at once. 0, or
 * -1 with VKE_MALLOC. */
int chanInit_(void);
/* Number of slots (0 before chanInit_). */
int chanTableSize_(void);
/* The slot record of a channel number in the table, else null. */
const struct chanData *chanGetData_(int chfd);

/* ---- sockets and connections -------------------------------------------- */

/* Takes a free channel, creates a socket (family AF_INET or AF_INET6, else
 * VKE_INTERNAL), keeps it off descriptors 0-2, sets SO_KEEPALIVE on stream
 * sockets (unless VEK_MC_TCP_KEEPALIVE is "n"), binds it and marks it
 * close-on-exec. A privileged socket binds the next port of a process-wide
 * counter running down from 1023 and wrapping below 512 to 1023. Returns
 * the channel number (state CH_DISC), or -1: VKE_NO_CHAN table full,
 * VKE_SOCK_SYS socket, bind or descriptor failure with errno kept. */
int chanClientSocketExt_(int family, int socketType, int protocol,
                         int options);

/* Connects a channel in state CH_DISC (else VKE_INTERNAL). A datagram
 * channel connects at once (VKE_CONN_SYS). A stream channel with timeoutMs
 * >= 0 connects through b_connect_ with timeoutMs / 1000 seconds
 * (VKE_TIME_OUT, or VKE_CONN_SYS); with a negative time-out nothing is
 * attempted. Success: state CH_CONN, 0. */
int chanConnectExt_(int chfd, const struct sockaddr *addr, int timeoutMs);

/* Starts a non-blocking connect of a channel in state CH_DISC: 0 while it is
 * in progress (state CH_PRECONN), chfd when it completed (state CH_CONN,
 * queues created), -1 on failure (VKE_CONN_SYS; the socket is closed and the
 * slot stays in CH_DISC with handle -1; VKE_INTERNAL for a wrong state). */
int chanOpen2Ext_(int chfd, const struct sockaddr *addr);

/* The descriptor of a channel; -1 with VKE_BAD_CHAN for a number outside
 * the table. */
int chanSock_(int chfd);

/* CHAN_MODE_BLOCK makes the socket blocking; CHAN_MODE_NONBLOCK makes it
 * non-blocking and creates the queues when missing; CHAN_MODE_NODELAY sets
 * TCP_NODELAY. 0, or -1: VKE_BAD_CHAN (unknown or free channel),
 * VKE_SOCK_SYS, VKE_MALLOC. */
int chanSetMode_(int chfd, int mode);

/* Closes and frees a channel: the descriptor (unless CHAN_FLAG_FOREIGN_FD),
 * both queues with their buffers. -1 with VKE_INTERNAL for a number outside
 * the table, VKE_BAD_CHAN for a free slot. */
int chanClose_(int chfd);

/* ---- transfers ---------------------------------------------------------- */

/* Write / read exactly len bytes (as b_write_fix / b_read_fix on the
 * channel's descriptor; writes never raise SIGPIPE: a closed peer fails the
 * call with errno EPIPE). len, or -1 (VKE_BAD_CHAN, VKE_SOCK_SYS; a read that
 * meets end of input fails with errno ECONNRESET). */
int chanWrite_(int chfd, const char *buf, int len);
int chanRead_(int chfd, char *buf, int len);

/* One request/reply exchange. When req is given its bytes are written (and
 * those of req->next, preceded by their length). A null reply ends the call
 * with 0. Otherwise the call waits for the answer (timeoutMs > 0: at most
 * that long, VKE_TIME_OUT; else without limit), reads and decodes the reply
 * header into replyHdr, and reads the body: reply->data is a malloc'd buffer
 * of replyHdr->length bytes (null for 0) owned by the caller. A reply
 * longer than CHAN_MAX_DGRAM_REPLY is refused (VKE_PROTOCOL) unless the
 * channel is a stream; one longer than INT_MAX is refused on every channel.
 * The header is decoded in the strict-checking layout when the installed
 * configuration's strictHeader says so. The announced length is not trusted: the body buffer
 * grows with the bytes that actually arrive, a peer that announces more than
 * it sends fails the call with VKE_MSG_SYS as soon as it closes, and one
 * that stops sending mid-body fails with VKE_MSG_SYS after at most timeoutMs
 * of silence (timeoutMs > 0). 0, or -1 (VKE_SELECT_SYS, VKE_TIME_OUT before
 * the header, VKE_BAD_XDR header, VKE_MALLOC, VKE_MSG_SYS). */
int chanRpc_(int chfd, struct chanMsgBuf *req, struct chanMsgBuf *reply,
             struct ORNHeader *replyHdr, int timeoutMs);

/* Datagram send of len bytes to addr (null: the connected peer). len, or -1
 * with VKE_MSG_SYS. */
int chanSendDgramExt_(int chfd, const char *buf, int len,
                      const struct sockaddr *addr);
/* Datagram receive into buf (len bytes). Stream channels: VKE_INTERNAL.
 * timeoutMs < 0 receives at once; otherwise waits for readability (> 0: at
 * most timeoutMs, VKE_TIME_OUT; 0: without limit). from (a sockaddr_storage,
 * may be null) receives the sender on an unconnected channel. The received
 * length, or -1: VKE_SELECT_SYS, VKE_MSG_SYS, VKE_HIB_DOWN (refused on a
 * connected channel). */
int chanRcvDgramExt_(int chfd, char *buf, int len, struct sockaddr *from,
                     int timeoutMs);

/* ---- buffers and queues (event-driven use) -------------------------------- */

/* A buffer with size bytes of zeroed data (links to itself); 0 or -1 with
 * VKE_MALLOC. */
int chanAllocBuf_(struct Buffer **buf, int size);
/* Frees a buffer and its data. 0. */
int chanFreeBuf_(struct Buffer *buf);
/* An empty queue head, or null with VKE_MALLOC. */
struct Buffer *newBuf(void);
/* Puts buf at the front / at the tail of the queue headed by head. */
void chanEnqueue_(struct Buffer *head, struct Buffer *buf);
void enqueueTail_(struct Buffer *buf, struct Buffer *head);
/* 1 when the channel exists and has both queues, else 0. */
int chanQueueOk_(int chfd);

/* Diagnostic dump of a channel and its queued buffers at LOG_DEBUG. */
void chanDumpChannel_(const char *caller, int chfd);

/* ---- descriptor primitives ---------------------------------------------- */

/* Write / read exactly len bytes on a descriptor (at most 3000 calls; reads
 * of more than 3072000 bytes at most 300000). EINTR is retried. len, or -1
 * with VKE_SOCK_SYS (write) / errno (read; ECONNRESET at end of input). */
int b_write_fix(int fd, const char *buf, int len);
int b_read_fix(int fd, char *buf, int len);

/* Waits until fd is readable. timeout null: without limit. > 0 ready, 0
 * time-out, < 0 failure. */
int rd_select_(int fd, struct timeval *timeout);
/* Waits for the FD_SELECT_* events in *events, rewritten with what
 * happened. select() below descriptor 1024, poll() from 1024 (time-out in
 * whole seconds). EINTR restarts the wait with the time-out first given. */
int fd_select(int fd, int *events, struct timeval *timeout);

/* connect() bounded by an alarm of timeoutSeconds (0: no alarm); the
 * process's real-time timer, SIGALRM disposition and signal mask are
 * restored afterwards. An expired alarm reports ETIMEDOUT. 0 or -1 with
 * errno. */
int b_connect_(int fd, const struct sockaddr *addr, socklen_t addrLen,
               int timeoutSeconds);

/* Set or clear O_NONBLOCK. 0 or -1. */
int io_nonblock_(int fd);
int io_block_(int fd);

/* Sleeps ms milliseconds; nothing for ms < 1. */
void millisleep_(int ms);

#ifdef __cplusplus
}
#endif

#endif
