#include "tools/cluster_sim/sim_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "base/protocol/auth.h"
#include "base/protocol/confenv.h"
#include "base/protocol/hib_xdr.h"
#include "batch/pool_query.h"
#include "batch/sla_query.h"
#include "tools/cluster_sim/master_daemon.h"

namespace vek_sim {
namespace {

// 1 << 24 = 16777216 bytes. read_message rejects a header announcing more before allocating
// anything, which is how a garbage header ends a read.
constexpr unsigned kMaxReplyBody = 1u << 24;
constexpr int kProbeTimeoutMs = 5000;

// Fills exactly n bytes, polling before each recv. timeout_ms therefore bounds each wait
// separately, not the whole read. False on timeout, poll error, peer close (recv 0) or recv error.
bool read_n(int fd, char *p, size_t n, int timeout_ms) {
  size_t got = 0;
  while (got < n) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) <= 0) return false;
    const ssize_t r = recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A single send with no retry: a short write counts as failure.
bool send_all(int fd, const std::vector<char> &b) {
  return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// Closes on scope exit, so every early return in probe and udp_exchange releases its socket. A
// descriptor of -1 is left alone.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Encodes into a scratch buffer, then trims it to the encoded position. When encoding fails the
// result is empty. Without with_auth a null credential is passed, so no credential is encoded.
std::vector<char> encode_request(short opCode, unsigned short refCode, bool with_auth, vekXdrProc proc, void *body,
                                 short reserved2) {
  std::vector<char> buf(1 << 16);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
  ORNHeader h{};
  // The library defaults go in first; only opCode, refCode and reserved2 are overwritten
  // afterwards.
  initORNHeader_(&h);
  h.opCode = opCode;
  h.refCode = refCode;
  h.reserved2 = reserved2;
  vekAuth auth{};
  auth.uid = 1000;
  auth.gid = 1000;
  std::snprintf(auth.userName, sizeof auth.userName, "%s", "simuser");
  const bool ok = xdr_encodeMsg_ORN(&x, body, &h, proc, 0, with_auth ? &auth : nullptr);
  buf.resize(ok ? XDR_GETPOS(&x) : 0);
  XDR_DESTROY(&x);
  return buf;
}

// Blocking connect. An address that is not dotted IPv4 fails inet_pton and returns -1 without
// trying, and the socket is closed on either failure.
int connect_tcp(const std::string &addr, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// hb is sized for the larger strict header, but only getVekHeaderLen bytes are read. A header with
// length 0 returns true with an empty body.
bool read_message(int fd, int timeout_ms, ORNHeader *hdr, std::vector<char> *body) {
  char hb[VEK_HDR_LEN_STRICT];
  const u_int hlen = static_cast<u_int>(getVekHeaderLen());
  if (!read_n(fd, hb, hlen, timeout_ms)) return false;
  XDR x;
  xdrmem_create(&x, hb, hlen, XDR_DECODE);
  const bool ok = xdr_VEKHeader(&x, hdr) != 0;
  XDR_DESTROY(&x);
  if (!ok || hdr->length > kMaxReplyBody) return false;
  body->assign(hdr->length, 0);
  return hdr->length == 0 || read_n(fd, body->data(), body->size(), timeout_ms);
}

// Returns an empty vector when the socket or sendto fails. A 65536-byte buffer is enough for any
// UDP datagram.
std::vector<std::vector<char>> udp_exchange(const std::string &addr, int port, const std::vector<char> &req,
                                            int timeout_ms, size_t want) {
  std::vector<std::vector<char>> out;
  Fd s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return out;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (sendto(s.fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) return out;
  // Each datagram gets a fresh timeout, so the total wait can reach want × timeout_ms. A reply
  // with fewer datagrams returns what arrived.
  while (out.size() < want) {
    pollfd p{s.fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    char buf[65536];
    const ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    if (n < 0) break;
    out.emplace_back(buf, buf + n);
  }
  return out;
}

// Each line is split at its first '='; a later duplicate key wins and lines without '=' are
// ignored. A missing file reads as empty and fails the check below.
bool probe(const std::string &ports_file, std::string *summary) {
  std::map<std::string, std::string> v;
  std::ifstream in(ports_file);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (v["hib_port"].empty() || v["kpd_port"].empty() || v["master_address"].empty()) {
    *summary = ports_file + ": not a ports file of a running simulator";
    return false;
  }
  // Strict checking is decided once per process, before the first header.
  if (v["strict_checking"] == "1") setConfParam("VEK_STRICT_CHECKING", "y");
  const int hib = std::atoi(v["hib_port"].c_str());
  const int kpd = std::atoi(v["kpd_port"].c_str());

  const auto got = udp_exchange("127.0.0.1", hib, encode_request(HIB_OP_CLUSTER_NAME, 1, false), kProbeTimeoutMs);
  char name[HIB_CLUSTERNAME_BUF] = {};
  bool named = false;
  // Exactly one datagram, at least a header long, whose header says HIBE_NO_ERR. Only then is the
  // cluster name decoded into the zeroed buffer.
  if (got.size() == 1 && got[0].size() >= static_cast<size_t>(getVekHeaderLen())) {
    XDR x;
    xdrmem_create(&x, const_cast<char *>(got[0].data()), static_cast<u_int>(got[0].size()), XDR_DECODE);
    ORNHeader h{};
    named = xdr_ORNHeader(&x, &h) && h.opCode == HIBE_NO_ERR && xdr_hibClusterName(&x, name, &h);
    XDR_DESTROY(&x);
  }
  if (!named) {
    *summary = "the load information daemon on 127.0.0.1:" + std::to_string(hib) + " gave no cluster name";
    return false;
  }

  Fd c{connect_tcp(v["master_address"], kpd)};
  if (c.fd < 0) {
    *summary = "cannot connect to the master at " + v["master_address"] + ":" + std::to_string(kpd);
    return false;
  }
  ORNHeader h{};
  std::vector<char> body;
  // The handshake must be acknowledged with kOpHandshakeOk before any query goes out on this
  // connection.
  if (!send_all(c.fd, encode_request(kOpHandshake, 0, false)) || !read_message(c.fd, kProbeTimeoutMs, &h, &body) ||
      h.opCode != kOpHandshakeOk) {
    *summary = "the master did not accept the handshake";
    return false;
  }
  // refCode 2 with the credential, and reserved2 carrying VEK_FEAT_CONSUMER_KVS. A reply opCode of
  // 0 counts as success.
  if (!send_all(c.fd, encode_request(VKB_OP_SERVICE_CLASS_INFO, 2, true, nullptr, nullptr, VEK_FEAT_CONSUMER_KVS)) ||
      !read_message(c.fd, kProbeTimeoutMs, &h, &body) || h.opCode != 0) {
    *summary = "no service class reply (answer code " + std::to_string(h.opCode) + ")";
    return false;
  }
  serviceClass *classes = nullptr;
  int n_classes = 0;
  // Kept now because h is overwritten by the pool reply read below.
  const int version = h.version;
  if (decode_service_class_reply(body.data(), static_cast<int>(body.size()), &h, &classes, &n_classes) < 0) {
    *summary = "the service class reply does not decode";
    return false;
  }
  // Only the count is reported, so the array is freed at once.
  free_service_class_array(classes, n_classes);
  guaranteedResourcePoolInfoReq all{0, nullptr, nullptr};
  // A captureless lambda converts to the vekXdrProc pointer, adapting the typed encoder to the
  // void * body.
  const vekXdrProc req_proc = [](XDR *x, void *p, ORNHeader *hd) -> bool_t {
    return xdr_guaranteedResourcePoolInfoReq(x, static_cast<guaranteedResourcePoolInfoReq *>(p), hd);
  };
  guaranteedResourcePoolInfoReply pools{};
  if (!send_all(c.fd, encode_request(VKB_OP_GUAR_POOL_INFO, 3, true, req_proc, &all)) ||
      !read_message(c.fd, kProbeTimeoutMs, &h, &body) || h.opCode != 0 ||
      decode_guar_pool_reply(body.data(), static_cast<int>(body.size()), &h, &pools) < 0) {
    *summary = "no usable pool reply (answer code " + std::to_string(h.opCode) + ")";
    return false;
  }
  vkb_freeGuaranteedResourcePoolEntArray(pools.ents, pools.numEnts);
  *summary = "cluster " + std::string(name) + ": " + std::to_string(n_classes) + " service classes, " +
             std::to_string(pools.numEnts) + " pools, reply version " + std::to_string(version);
  return true;
}

}  // namespace vek_sim
