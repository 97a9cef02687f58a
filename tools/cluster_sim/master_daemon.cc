/*
 * Answers one master batch daemon request from a loaded snapshot. A handshake gets a header-only
 * acknowledgement. Service class and guaranteed pool requests are decoded with decode_request,
 * then the snapshot's wire records are encoded and framed. As in the load daemon, a built reply
 * then goes through the script by operation name and host. Malformed, unencodable or unknown
 * requests return a status-only frame first and are never scripted.
 */
#include "tools/cluster_sim/master_daemon.h"

#include <cstdlib>
#include <memory>

#include "base/protocol/auth.h"
#include "batch/pool_query.h"
#include "batch/sla_query.h"

namespace vek_sim {
namespace {

ORNHeader reply_header(const ORNHeader &req, short code, int version) {
  ORNHeader h{};
  h.opCode = code;
  h.refCode = req.refCode;
  h.version = static_cast<unsigned char>(version);
  return h;
}

// The status code goes in opCode, and no body follows.
std::vector<char> status_only(const ORNHeader &req, int code, int version) {
  return frame(reply_header(req, static_cast<short>(code), version), nullptr, 0);
}

// Decodes the credential in front of every batch request, and then the body
// with proc when one is given. The request's own header decides what the
// credential carries.
bool decode_request(std::vector<char> &body, ORNHeader req, vekXdrProc proc, void *out) {
  XDR x;
  xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
  vekAuth auth{};
  bool ok = xdr_vekAuth(&x, &auth, &req);
  if (ok) free_vek_auth_data(&auth);
  if (ok && proc != nullptr) ok = proc(&x, out, &req);
  XDR_DESTROY(&x);
  return ok;
}

struct FreeBody {
  void operator()(char *p) const { std::free(p); }
};

// Takes ownership of the malloc'd body and frees it after frame has copied it.
std::vector<char> encoded(ORNHeader h, char *body, int len) {
  std::unique_ptr<char, FreeBody> owned(body);
  return frame(h, body, static_cast<size_t>(len));
}

}  // namespace

std::string master_op_name(int opCode) {
  switch (opCode) {
    case kOpHandshake:
      return "handshake";
    case VKB_OP_SERVICE_CLASS_INFO:
      return "service_class";
    case VKB_OP_GUAR_POOL_INFO:
      return "pool";
    default:
      return "op" + std::to_string(opCode);
  }
}

Response master_answer(const ORNHeader &req, std::vector<char> &body, Snapshot &snap, const std::string &host) {
  const Cluster &c = snap.cluster;
  Response out;
  const std::string op = master_op_name(req.opCode);
  std::vector<char> reply;
  if (req.opCode == kOpHandshake) {
    reply = status_only(req, kOpHandshakeOk, c.version);
  } else if (req.opCode == VKB_OP_SERVICE_CLASS_INFO) {
    if (!decode_request(body, req, nullptr, nullptr)) {
      out.sends.push_back(status_only(req, kReplyXdrError, c.version));
      out.outcome = "malformed request";
      return out;
    }
    // reserved2 comes from the cluster file and is carried on every encoded reply header.
    ORNHeader h = reply_header(req, 0, c.version);
    h.reserved2 = static_cast<short>(c.reserved2);
    char *b = nullptr;
    int len = 0;
    const auto &pools = snap.records.pools();
    if (encode_service_class_reply(&h, snap.records.classes(), snap.records.class_count(), &pools, &b, &len) < 0) {
      out.sends.push_back(status_only(req, kReplyXdrError, c.version));
      out.outcome = "encoding failed";
      return out;
    }
    reply = encoded(h, b, len);
  } else if (req.opCode == VKB_OP_GUAR_POOL_INFO) {
    guaranteedResourcePoolInfoReq r{};
    // A captureless lambda converts to the plain function pointer that vekXdrProc requires.
    const vekXdrProc proc = [](XDR *x, void *p, ORNHeader *h) -> bool_t {
      return xdr_guaranteedResourcePoolInfoReq(x, static_cast<guaranteedResourcePoolInfoReq *>(p), h);
    };
    const bool ok = decode_request(body, req, proc, &r);
    std::vector<std::string> names;
    // A null pool name becomes an empty string.
    for (int i = 0; ok && i < r.numPools; ++i) names.emplace_back(r.poolNames[i] ? r.poolNames[i] : "");
    XDR f;
    // An XDR_FREE pass releases whatever decoding allocated, even after a partial failure, before
    // ok is checked. rq is a copy because req is const.
    xdrmem_create(&f, nullptr, 0, XDR_FREE);
    ORNHeader rq = req;
    xdr_guaranteedResourcePoolInfoReq(&f, &r, &rq);
    if (!ok) {
      out.sends.push_back(status_only(req, kReplyXdrError, c.version));
      out.outcome = "malformed request";
      return out;
    }
    // select_pools picks the wire records that correspond to the requested names.
    std::vector<guaranteedResourcePoolEnt> chosen = snap.records.select_pools(names);
    guaranteedResourcePoolInfoReply pr{static_cast<int>(chosen.size()), chosen.empty() ? nullptr : chosen.data()};
    ORNHeader h = reply_header(req, 0, c.version);
    h.reserved2 = static_cast<short>(c.reserved2);
    char *b = nullptr;
    int len = 0;
    if (encode_guar_pool_reply(&h, &pr, &b, &len) < 0) {
      out.sends.push_back(status_only(req, kReplyXdrError, c.version));
      out.outcome = "encoding failed";
      return out;
    }
    reply = encoded(h, b, len);
  } else {
    out.sends.push_back(status_only(req, kReplyProtocolError, c.version));
    out.outcome = "unknown operation";
    return out;
  }
  Rule rule;
  // take consumes one use of the first rule matching this operation and host. There is no
  // wrong_master special case here; apply_rule passes such a reply through unchanged.
  if (snap.script.take(op, host, &rule)) {
    apply_rule(rule, req, c.version, std::move(reply), &out);
    return out;
  }
  out.sends.push_back(std::move(reply));
  out.outcome = "ok";
  return out;
}

}  // namespace vek_sim
