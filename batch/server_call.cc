// One try of a batch request: connect, handshake, exchange.
#include "batch/server_call.h"

#include <arpa/inet.h>
#include <rpc/xdr.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/runtime/channel.h"
#include "base/runtime/func_profile.h"
#include "base/runtime/name_service.h"
#include "base/runtime/vk_env.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"
#include "batch/errors.h"

namespace {

// refCode of the last reply read by getServerMsg; owned by this file.
unsigned short lastRefCode = 0;

// Owns a name-service address list.
struct AddrList {
  // Null until a look-up fills it. The destructor passes the list to ns_freeaddrinfo, so every
  // early return in serv_connect releases it.
  struct addrinfo *ai = nullptr;
  ~AddrList() { ns_freeaddrinfo(ai); }
};

// Opens a stream channel to addr and connects it. Returns the channel; -1
// when the connect failed, with vkerrno set by the channel layer and
// *connErrno the errno of the connect; -2 when no channel could be made.
int open_and_connect(const struct sockaddr *addr, int connectTimeout, bool privileged,
                     int *connErrno) {
  *connErrno = 0;
  // The socket family follows the address, so IPv4 and IPv6 addresses both work. privileged asks
  // the channel layer for CHAN_OPT_PRIVILEGED.
  const int ch = chanClientSocketExt_(addr->sa_family, SOCK_STREAM, 0,
                                      privileged ? CHAN_OPT_PRIVILEGED : 0);
  if (ch < 0) return -2;
  int rc;
  // A non-negative timeout in seconds is waited in milliseconds, for example 2 becomes 2000. A
  // negative one takes chanOpen2Ext_, the path call_server uses for its non-blocking options.
  if (connectTimeout >= 0) {
    rc = chanConnectExt_(ch, addr, connectTimeout * 1000);
  } else {
    rc = chanOpen2Ext_(ch, addr);
  }
  // errno is captured before chanClose_ can change it, and vkerrno is restored after the close, so
  // set_connect_error still sees the connect's own cause.
  if (rc < 0) {
    *connErrno = errno;
    const int saved = vkerrno;
    chanClose_(ch);
    vkerrno = saved;
    return -1;
  }
  return ch;
}

// Translates a failed connect into the batch error number.
void set_connect_error(int connErrno) {
  // A time-out wins regardless of errno. A system-level connect failure counts as refused only
  // with ECONNREFUSED or EHOSTUNREACH; for example VKE_CONN_SYS with ETIMEDOUT falls through to
  // VKBE_BASE_LIB.
  if (vkerrno == VKE_TIME_OUT) {
    vkberrno = VKBE_CONNECT_TIMEOUT;
  } else if (vkerrno == VKE_CONN_SYS && (connErrno == ECONNREFUSED || connErrno == EHOSTUNREACH)) {
    vkberrno = VKBE_CONN_REFUSED;
  } else {
    vkberrno = VKBE_BASE_LIB;
  }
}

// Closes a channel without disturbing the error numbers of the failure
// being reported.
void close_keeping_errors(int ch) {
  // chanClose_ may set either number. Restoring both keeps the cause of the failure that led here
  // for the caller to read.
  const int savedVk = vkerrno;
  const int savedErr = errno;
  chanClose_(ch);
  vkerrno = savedVk;
  errno = savedErr;
}

// Copies the request and the post-send data (after a 4-byte big-endian
// length) into a channel buffer and queues it for asynchronous sending.
// Returns 0, or -1 after logging; the caller closes the channel.
int enqueue_request(int ch, const char *request, int requestLength, const char *post, int postLen) {
  // Nothing is written here; the queued buffer goes out later, so the channel must not block.
  if (chanSetMode_(ch, CHAN_MODE_NONBLOCK) < 0) {
    vk_syslog(LOG_ERR, "%s: %s() failed. %M.", "callserver", "chanSetMode");
    return -1;
  }
  // For example, a 16-byte request with 6 post bytes needs 16 + 4 + 6 = 26 bytes. Without post
  // data the size is just requestLength.
  const int size = requestLength + (post != nullptr ? 4 + postLen : 0);
  struct Buffer *buf = nullptr;
  if (chanAllocBuf_(&buf, size) < 0) {
    vk_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", "call_server", "chanAllocBuf_", size);
    return -1;
  }
  std::memcpy(buf->data, request, static_cast<size_t>(requestLength));
  if (post != nullptr) {
    // The length goes in network byte order, so 6 is written as the bytes 0 0 0 6.
    const uint32_t len = htonl(static_cast<uint32_t>(postLen));
    std::memcpy(buf->data + requestLength, &len, 4);
    std::memcpy(buf->data + requestLength + 4, post, static_cast<size_t>(postLen));
  }
  buf->len = size;
  const struct chanData *cd = chanGetData_(ch);
  // Without a send queue the buffer cannot be handed over, so it is freed here. After chanEnqueue_
  // this function no longer frees it.
  if (cd == nullptr || cd->send == nullptr) {
    vk_syslog(LOG_ERR, "%s: %s() failed, errno= %d.", "call_server", "chanEnqueue_",
              cd != nullptr ? cd->chanerr : 0);
    chanFreeBuf_(buf);
    return -1;
  }
  chanEnqueue_(cd->send, buf);
  return 0;
}

}  // namespace

extern "C" {

// Holds the refCode set as soon as a reply header decodes, even when the body is then rejected. It
// is 0 before any read.
unsigned short getServerMsgRefCode_(void) { return lastRefCode; }

int serv_connect(char *host, unsigned short port, int connectTimeout, int privileged) {
  AddrList first;
  first.ai = ns_getAddrinfoByName_(host);
  if (first.ai == nullptr) {
    vkberrno = VKBE_BAD_HOST;
    if (logclass & LC_TRACE) {
      vk_syslog(LOG_DEBUG, "serv_connect: ns_getAddrinfoByName_(%s) failed:%m", host);
    }
    return -1;
  }
  // The address is copied so the port can be set without writing into the name-service list, and
  // so a refreshed address can be compared with the one tried.
  struct sockaddr_storage addr {};
  std::memcpy(&addr, first.ai->ai_addr, first.ai->ai_addrlen);
  auto *sa = reinterpret_cast<struct sockaddr *>(&addr);
  // port is in network order, so ntohs converts it back before sockaddr_setport; this is the same
  // value the trace line prints.
  sockaddr_setport(sa, ntohs(port));
  if (logclass & LC_TRACE) {
    const char *text = sockaddr_ntop_address(sa);
    vk_syslog(LOG_DEBUG, "serv_connect: Server host address is <%s>, port number is <%d>",
              (text != nullptr && *text != '\0') ? text : "<unknown>", ntohs(port));
  }

  // A privileged source port is requested only when running as root. Other callers get an ordinary
  // port without any error.
  const bool priv = privileged != 0 && geteuid() == 0;
  int connErrno = 0;
  int ch = open_and_connect(sa, connectTimeout, priv, &connErrno);
  // -2 means no channel could be created at all, which a new address would not cure, so no refresh
  // is attempted.
  if (ch == -2) {
    vkberrno = VKBE_BASE_LIB;
    return -1;
  }
  if (ch < 0) {
    // The cached address may be stale: look the host up afresh and try the
    // new address once.
    const int firstVkerrno = vkerrno;
    AddrList fresh;
    fresh.ai = ns_getAddrinfoByNameEx_(host, NS_REFRESH);
    if (fresh.ai == nullptr) {
      vkberrno = VKBE_BAD_HOST;
      if (logclass & LC_TRACE) {
        vk_syslog(LOG_DEBUG, "serv_connect: ns_refreshEntryByName_(%s) failed:%m", host);
      }
      return -1;
    }
    // Only a different address earns a second connect. sa points into addr, so rewriting addr and
    // its port retargets sa. With the same address, ch stays negative and connErrno keeps the
    // first failure.
    if (sockaddr_cmpaddr(fresh.ai->ai_addr, sa) != 0) {
      std::memset(&addr, 0, sizeof addr);
      std::memcpy(&addr, fresh.ai->ai_addr, fresh.ai->ai_addrlen);
      sockaddr_setport(sa, ntohs(port));
      ch = open_and_connect(sa, connectTimeout, priv, &connErrno);
      if (ch == -2) {
        vkberrno = VKBE_BASE_LIB;
        return -1;
      }
    } else {
      vkerrno = firstVkerrno;
    }
  }
  // Here ch may come from the first or the retried connect. connErrno and vkerrno describe
  // whichever attempt failed last.
  if (ch < 0) {
    set_connect_error(connErrno);
    return -1;
  }
  return ch;
}

int handShake_(int channel, int doIt, int connectTimeout) {
  // doIt zero succeeds without touching the channel, which is why a channel of -1 is accepted
  // then.
  if (doIt == 0) return 0;
  struct ORNHeader hdr;
  std::memset(&hdr, 0, sizeof hdr);
  hdr.opCode = VKB_HANDSHAKE_REQ;
  // A bare header has no body, so 64 stack bytes hold its encoding. len is the encoded size, not
  // 64.
  char buf[64];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  const bool_t ok = xdr_VEKHeader(&x, &hdr);
  const int len = static_cast<int>(XDR_GETPOS(&x));
  XDR_DESTROY(&x);
  if (!ok) {
    vkberrno = VKBE_XDR;
    vk_syslog(LOG_ERR, "handShake_: XDR encoding error");
    return -1;
  }
  struct chanMsgBuf req {buf, len, nullptr};
  struct chanMsgBuf rep {nullptr, 0, nullptr};
  struct ORNHeader answer;
  std::memset(&answer, 0, sizeof answer);
  // The connect timeout doubles as the wait for the answer, in milliseconds. Zero or negative
  // waits without limit.
  const int rc = chanRpc_(channel, &req, &rep, &answer,
                          connectTimeout > 0 ? connectTimeout * 1000 : 0);
  // Any reply body is freed unread, on success or failure; only the answer header's opCode
  // matters.
  std::free(rep.data);
  if (rc < 0) {
    vkberrno = VKBE_BASE_LIB;
    return -1;
  }
  // Any other answer becomes the batch error number as is; for example a server answering 77
  // leaves vkberrno 77.
  if (answer.opCode != VKB_HANDSHAKE_OK) {
    vkberrno = answer.opCode;  // the server's own answer code
    vk_syslog(LOG_ERR, "handShake_: kpdaemon returned error code <%d>", answer.opCode);
    return -1;
  }
  return 0;
}

int call_server(char *host, unsigned short port, char *request, int requestLength, char **reply,
                struct ORNHeader *replyHeader, int connectTimeout, int receiveTimeout,
                int *connection, vkbPostSendProc postSend, void *postSendArg, int options) {
  static const char kFn[] = "call_server";
  if (logclass & LC_COMM) vk_syslog(LOG_DEBUG, "callserver: Entering this routine...");
  // *reply is cleared first so every early return leaves it null. vkberrno starts at VKBE_NO_ERROR
  // so only a proxy code or a failure changes it.
  if (reply != nullptr) *reply = nullptr;
  vkberrno = VKBE_NO_ERROR;

  char *post = nullptr;
  int postLen = 0;
  // The post data is fetched before connecting. A negative length, or a positive length with null
  // data, is rejected while no channel exists yet, so nothing needs closing.
  if (postSend != nullptr) {
    postLen = postSend(postSendArg, &post);
    if (postLen < 0 || (postLen > 0 && post == nullptr)) {
      vkberrno = VKBE_BAD_ARG;
      return -1;
    }
  }

  int ch;
  // With CALL_SERVER_USE_SOCKET, host and port are ignored and the caller's channel is used as is;
  // reusing callers pass port 0.
  if (options & CALL_SERVER_USE_SOCKET) {
    if (connection == nullptr) {
      vk_syslog(LOG_ERR, "%s: CALL_SERVER_USE_SOCKET defined, but %s is NULL", kFn,
                "connectedSock");
      vkberrno = VKBE_BAD_ARG;
      return -2;
    }
    ch = *connection;
  } else {
    VK_PROFILE_SCOPE("call_server:server_connect");
    // Either non-blocking bit turns the connect timeout into -1, which serv_connect takes as do
    // not wait.
    const bool noWait = (options & (CALL_SERVER_NON_BLOCK | CALL_SERVER_NON_BLOCK2)) != 0;
    ch = serv_connect(host, port, noWait ? -1 : connectTimeout,
                      (options & CALL_SERVER_NOT_PRIVILEGED) ? 0 : 1);
    // -2 marks a connection-level failure; serv_connect has already set vkberrno.
    if (ch < 0) return -2;
  }
  if (logclass & LC_COMM) vk_syslog(LOG_DEBUG, "%s: serv_connect() get server sock <%d>", kFn, ch);

  if (!(options & CALL_SERVER_NO_HANDSHAKE)) {
    // On failure the channel is closed even if the caller supplied it. Only a supplied channel's
    // slot is set to -1, so the caller cannot reuse the closed one.
    if (handShake_(ch, 1, connectTimeout) < 0) {
      close_keeping_errors(ch);
      if (connection != nullptr && (options & CALL_SERVER_USE_SOCKET)) *connection = -1;
      if (logclass & LC_COMM) {
        vk_syslog(LOG_DEBUG, "%s: handShake_(socket=%d, conn_timeout=%d) failed", kFn, ch,
                  connectTimeout);
      }
      return -2;
    }
    if (logclass & LC_COMM) vk_syslog(LOG_DEBUG, "%s: handShake_() succeeded", kFn);
    if (logclass & LC_PERFM) vk_syslog(LOG_DEBUG, "%s: connection setup done", kFn);
  }

  const bool noWait = (options & (CALL_SERVER_NON_BLOCK | CALL_SERVER_NON_BLOCK2)) != 0;
  struct ORNHeader hdr;
  std::memset(&hdr, 0, sizeof hdr);
  struct chanMsgBuf rep {nullptr, 0, nullptr};
  // ENQUEUE_ONLY reads no reply, so hdr stays zeroed and rep.data null. Combined with a
  // non-blocking connect it skips even the queueing, and the channel is handed back still
  // connecting.
  if (options & CALL_SERVER_ENQUEUE_ONLY) {
    if (!noWait && enqueue_request(ch, request, requestLength, post, postLen) < 0) {
      close_keeping_errors(ch);
      if (connection != nullptr && (options & CALL_SERVER_USE_SOCKET)) *connection = -1;
      return -2;
    }
  } else {
    struct chanMsgBuf postBuf {post, postLen, nullptr};
    // Post data is linked as the request's next buffer. With none, the request stands alone.
    struct chanMsgBuf req {request, requestLength, post != nullptr ? &postBuf : nullptr};
    const bool wantReply = !(options & CALL_SERVER_NO_WAIT_REPLY);
    // ONLY_RECV passes no request, so a reply can be collected on a channel kept from an earlier
    // failed try. NO_WAIT_REPLY passes no reply buffer. The receive timeout is in milliseconds, 0
    // meaning no limit.
    const int rc = chanRpc_(ch, (options & CALL_SERVER_ONLY_RECV) ? nullptr : &req,
                            wantReply ? &rep : nullptr, &hdr,
                            receiveTimeout > 0 ? receiveTimeout * 1000 : 0);
    // This runs before rc is checked, so a proxy code is left in vkberrno even when the call
    // returns normally. A failed exchange then overwrites it with VKBE_BASE_LIB.
    if ((options & CALL_SERVER_PROXY) &&
        (hdr.opCode == VKBE_KPD_TIMEOUT || hdr.opCode == VKBE_CONNECT_TIMEOUT ||
         hdr.opCode == VKBE_NOT_CONNECTED)) {
      vkberrno = hdr.opCode;  // the proxy reports its own trouble with the master
    }
    if (rc < 0) {
      std::free(rep.data);
      vkberrno = VKBE_BASE_LIB;
      // KEEP_ON_FAIL hands the open channel back so the caller can wait for the late reply with
      // ONLY_RECV instead of sending again.
      if ((options & CALL_SERVER_KEEP_ON_FAIL) && connection != nullptr) {
        *connection = ch;
      } else {
        close_keeping_errors(ch);
        if (connection != nullptr && (options & CALL_SERVER_USE_SOCKET)) *connection = -1;
      }
      // With NO_HANDSHAKE this exchange is the first traffic on the connection, so its failure
      // counts as connection-level -2, which the master calls may retry. Otherwise -1 is final.
      return (options & CALL_SERVER_NO_HANDSHAKE) ? -2 : -1;
    }
  }

  if (replyHeader != nullptr) *replyHeader = hdr;
  if (reply != nullptr) {
    *reply = rep.data;
  } else {
    std::free(rep.data);
  }
  // Whenever a slot is given, the channel is stored there on success and the caller must close it;
  // without a slot it is closed here.
  if (connection != nullptr) {
    *connection = ch;
  } else {
    chanClose_(ch);
  }
  // Otherwise the result is the announced body length, for example 8 for the body replyabc.
  if (options & (CALL_SERVER_NO_WAIT_REPLY | CALL_SERVER_ENQUEUE_ONLY)) return 0;
  return static_cast<int>(hdr.length);
}

int getServerMsg(int socket, struct ORNHeader *header, char **body) {
  static const char kFn[] = "getServerMsg";
  char hbuf[64];
  XDR x;
  xdrmem_create(&x, hbuf, sizeof hbuf, XDR_DECODE);
  const int rc = readDecodeHdr_(socket, hbuf, b_read_fix, &x, header);
  XDR_DESTROY(&x);
  if (rc < 0) {
    // System-call failures of the read, including a header cut short at 9 bytes, map to
    // VKBE_SYS_CALL. Any other vkerrno, such as a header that does not decode, maps to VKBE_XDR.
    switch (vkerrno) {
      case VKE_MSG_SYS: case VKE_SOCK_SYS: case VKE_ACCEPT_SYS: case VKE_SIG_SYS:
      case VKE_WAIT_SYS: case VKE_EXECV_SYS: case VKE_RLIMIT_SYS: case VKE_FILE_SYS:
      case VKE_CONN_SYS: case VKE_SELECT_SYS: case VKE_PIPE: case VKE_QLAUNCH_ACCESS:
      case VKE_MISC_SYS: case VKE_REGISTRY_SYS:
        vkberrno = VKBE_SYS_CALL;
        vk_syslog(LOG_ERR, "%s: readDecodeHdr_() failed for read reply header from kpdaemon: %m",
                  kFn);
        break;
      default:
        vkberrno = VKBE_XDR;
        break;
    }
    vk_env()->close(socket);
    return -1;
  }
  // Stored before the length checks, so the refCode survives a rejected or unreadable body.
  lastRefCode = header->refCode;
  // An empty body returns 0 without touching *body or vkberrno.
  if (header->length == 0) return 0;
  // The limit is inclusive: 16777216 bytes are read, while 16777217 is rejected before any body
  // byte is read.
  if (header->length > VKB_MAX_REPLY_LEN) {
    vk_env()->close(socket);
    vkberrno = VKBE_PROTOCOL;
    vk_syslog(LOG_ERR, "%s: kpdaemon's reply header length <%d> is greater than <%d>", kFn,
              static_cast<int>(header->length), VKB_MAX_REPLY_LEN);
    return -1;
  }
  const int length = static_cast<int>(header->length);
  char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(length)));
  if (buf == nullptr) {
    vkberrno = VKBE_NO_MEM;
    return -1;
  }
  // A short read, for example 4 of 12 announced bytes before the peer shuts down, frees the buffer
  // and closes the socket.
  if (b_read_fix(socket, buf, length) != length) {
    vkberrno = VKBE_SYS_CALL;
    vk_syslog(LOG_ERR, "%s: b_read_fix() failed for read message from kpdaemon: %m", kFn);
    std::free(buf);
    vk_env()->close(socket);
    return -1;
  }
  *body = buf;
  return length;
}

}  // extern "C"
