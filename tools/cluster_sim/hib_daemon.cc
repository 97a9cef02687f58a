/*
 * Answers one load information daemon request from a loaded snapshot and returns the frames to
 * send plus an outcome string for the log. hib_answer switches on the request's opCode, decodes a
 * body only for the cluster info, configuration file and load operations, and builds the reply
 * struct from the snapshot's Cluster. reply_with encodes that struct and wraps it with frame. Once
 * a reply exists, the snapshot's script may claim the request by operation name and host. Bodies
 * that fail to decode, unknown operations and unknown configuration files get a header-only status
 * frame and return before the script is consulted.
 */
#include "tools/cluster_sim/hib_daemon.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/protocol/hib_xdr.h"
#include "batch/codec_util.h"

namespace vek_sim {
namespace {

// The status travels in opCode, and refCode is copied so the client can pair reply with request.
// version comes from the simulated cluster, not from the request.
ORNHeader reply_header(const ORNHeader &req, int status, int version) {
  ORNHeader h{};
  h.opCode = static_cast<short>(status);
  h.refCode = req.refCode;
  h.version = static_cast<unsigned char>(version);
  return h;
}

// A whole reply message with body encoded by proc, or a protocol-error
// status when the body cannot be encoded.
std::vector<char> reply_with(const ORNHeader &req, int status, int version, vekXdrProc proc, void *body) {
  ORNHeader h = reply_header(req, status, version);
  // A null proc, as ping uses, gives a header-only message whose length stays 0.
  if (proc == nullptr) return frame(h, nullptr, 0);
  char *b = nullptr;
  int len = 0;
  // The lambda adapts proc to the callback encode_growing takes, passing &h so the encoder sees
  // the reply's own header.
  auto encode = [&](XDR *x) -> bool { return proc(x, body, &h) != 0; };
  if (vkb_codec::encode_growing(encode, &b, &len) < 0) {
    return frame(reply_header(req, kHibProtocolError, version), nullptr, 0);
  }
  // The header must announce the encoded size before framing, so the client reads exactly the body
  // bytes that follow.
  h.length = static_cast<unsigned>(len);
  std::vector<char> out = frame(h, b, static_cast<size_t>(len));
  // frame copies the body into the returned vector, so the buffer from encode_growing can be
  // released here.
  std::free(b);
  return out;
}

// Decodes a request body with proc over the bytes received.
bool decode(const char *body, size_t len, ORNHeader req, vekXdrProc proc, void *out) {
  XDR x;
  // xdrmem_create takes a non-const buffer; in XDR_DECODE mode it only reads from it.
  xdrmem_create(&x, const_cast<char *>(body), static_cast<u_int>(len), XDR_DECODE);
  const bool ok = proc(&x, out, &req) != 0;
  XDR_DESTROY(&x);
  return ok;
}

masterInfo master_info(const Cluster &c, const std::string &name, const Ports &ports) {
  masterInfo m{};
  std::snprintf(m.hostName, sizeof m.hostName, "%s", name.c_str());
  const SimHost *h = find_host(c, name);
  inet_pton(AF_INET, h != nullptr ? h->address.c_str() : "127.0.0.1", &m.addr);
  m.portno = htons(static_cast<uint16_t>(ports.hib));
  return m;
}

// The simulated cluster's own name comes first, followed by other_clusters in file order.
std::vector<std::string> all_clusters(const Cluster &c) {
  std::vector<std::string> names{c.name};
  names.insert(names.end(), c.other_clusters.begin(), c.other_clusters.end());
  return names;
}

}  // namespace

// For an unlisted code, 99 gives "op99". Note that HIB_OP_MASTER_INFO is named "master_name".
std::string hib_op_name(int opCode) {
  switch (opCode) {
    case HIB_OP_LOAD:
      return "load";
    case HIB_OP_CLUSTER_NAME:
      return "cluster_name";
    case HIB_OP_MASTER_INFO:
      return "master_name";
    case HIB_OP_CLUSTER_INFO:
      return "cluster_info";
    case HIB_OP_PING:
      return "ping";
    case HIB_OP_CLUSTER_LIST:
      return "cluster_list";
    case HIB_OP_CONF_FILE:
      return "conf";
    default:
      return "op" + std::to_string(opCode);
  }
}

Response hib_answer(const ORNHeader &req, const char *body, size_t len, Snapshot &snap, const std::string &host,
                    const Ports &ports, const std::string &confdir) {
  const Cluster &c = snap.cluster;
  const int v = c.version;
  Response out;
  // Refusals return before the script check, so no rule ever applies to them.
  auto refuse = [&](int status, const char *why) {
    out.sends.push_back(frame(reply_header(req, status, v), nullptr, 0));
    out.outcome = why;
    return out;
  };
  std::vector<char> reply;
  switch (req.opCode) {
    case HIB_OP_CLUSTER_NAME: {
      char name[HIB_CLUSTERNAME_BUF] = {};
      std::snprintf(name, sizeof name, "%s", c.name.c_str());
      reply = reply_with(req, HIBE_NO_ERR, v, xdr_hibClusterName, name);
      break;
    }
    case HIB_OP_MASTER_INFO: {
      masterInfo m = master_info(c, c.master, ports);
      reply = reply_with(req, HIBE_NO_ERR, v, xdr_masterInfo, &m);
      break;
    }
    case HIB_OP_PING:
      reply = reply_with(req, HIBE_NO_ERR, v, nullptr, nullptr);
      break;
    case HIB_OP_CLUSTER_LIST: {
      const auto names = all_clusters(c);
      // Each name gets one fixed-width slot that snprintf truncates and NUL-terminates. buf
      // outlives reply_with, which encodes from it.
      auto buf = std::make_unique<char[][HIB_CLUSTERNAME_MAX + 1]>(names.size());
      for (size_t i = 0; i < names.size(); ++i) std::snprintf(buf[i], HIB_CLUSTERNAME_MAX + 1, "%s", names[i].c_str());
      hibClusterList list{static_cast<int>(names.size()), buf.get()};
      reply = reply_with(req, HIBE_NO_ERR, v, xdr_hibClusterList, &list);
      break;
    }
    case HIB_OP_CLUSTER_INFO: {
      hibClusterInfoReq r{};
      if (!decode(body, len, req, xdr_hibClusterInfoReq, &r)) return refuse(kHibProtocolError, "malformed request");
      std::vector<std::string> wanted;
      // The names are copied into strings before freeHibClusterInfoReq releases the decoded
      // arrays.
      for (int i = 0; i < r.numClusters; ++i) wanted.emplace_back(r.clusterNames[i]);
      freeHibClusterInfoReq(&r);
      std::vector<clusterInfo> recs;
      for (const auto &name : all_clusters(c)) {
        // An empty list selects every cluster; otherwise only exact matches are kept. For example,
        // wanted {"b"} over clusters {"a","b"} yields only b's record.
        bool want = wanted.empty();
        for (const auto &w : wanted) want = want || w == name;
        if (!want) continue;
        clusterInfo ci{};
        std::snprintf(ci.clusterName, sizeof ci.clusterName, "%s", name.c_str());
        // Other clusters keep their zeroed status, master name and server count.
        if (name == c.name) {
          // Only the simulated cluster is in order and has a master.
          ci.status = HIB_CLUSTER_STATUS_OK;
          std::snprintf(ci.masterName, sizeof ci.masterName, "%s", c.master.c_str());
          ci.numServers = static_cast<int>(c.hosts.size());
        }
        recs.push_back(ci);
      }
      hibClusterInfoReply rep{static_cast<int>(recs.size()), 0, nullptr, recs.empty() ? nullptr : recs.data()};
      reply = reply_with(req, HIBE_NO_ERR, v, xdr_hibClusterInfoReply, &rep);
      break;
    }
    case HIB_OP_CONF_FILE: {
      hibConfRequest r{};
      if (!decode(body, len, req, xdr_hibConfRequest, &r)) return refuse(kHibProtocolError, "malformed request");
      // Only "vek.conf" is served; any other name is refused with kHibNoSuchFile.
      if (std::strcmp(r.fileName, "vek.conf") != 0) return refuse(kHibNoSuchFile, "no such file");
      std::string text = vek_conf_text(c, ports, confdir);
      // text must stay alive until reply_with has encoded it, because rep only points into it.
      hibConfReply rep{text.data()};
      reply = reply_with(req, HIBE_NO_ERR, v, xdr_hibConfReply, &rep);
      break;
    }
    case HIB_OP_LOAD: {
      hibLoadReq r{};
      if (!decode(body, len, req, xdr_hibLoadReq, &r)) return refuse(kHibProtocolError, "malformed request");
      std::vector<std::string> wanted;
      for (int i = 0; i < r.numHosts; ++i) wanted.emplace_back(r.hostNames[i]);
      freeHibLoadReq(&r);
      std::vector<hostLoad> loads;
      for (const auto &h : c.hosts) {
        bool want = wanted.empty();
        for (const auto &w : wanted) want = want || w == h.name;
        if (!want) continue;
        hostLoad l{};
        std::snprintf(l.hostName, sizeof l.hostName, "%s", h.name.c_str());
        // Each host gets exactly one status word, taken from its model status.
        l.numStatus = 1;
        l.status[0] = static_cast<unsigned>(h.status);
        loads.push_back(l);
      }
      hibLoadReply rep{static_cast<int>(loads.size()), loads.empty() ? nullptr : loads.data()};
      reply = reply_with(req, HIBE_NO_ERR, v, xdr_hibLoadReply, &rep);
      break;
    }
    default:
      return refuse(kHibProtocolError, "unknown operation");
  }
  Rule rule;
  // take consumes one use of the first matching rule. It runs after the reply is built, so actions
  // such as delay or cut act on the real reply.
  if (snap.script.take(hib_op_name(req.opCode), host, &rule)) {
    // wrong_master discards the built reply and answers HIBE_WRONG_MASTER with the master info of
    // the rule's target host.
    if (rule.action == Action::wrong_master) {
      masterInfo m = master_info(c, rule.to, ports);
      out.sends.push_back(reply_with(req, HIBE_WRONG_MASTER, v, xdr_masterInfo, &m));
      out.outcome = "wrong master " + rule.to;
      return out;
    }
    apply_rule(rule, req, v, std::move(reply), &out);
    return out;
  }
  out.sends.push_back(std::move(reply));
  out.outcome = "ok";
  return out;
}

}  // namespace vek_sim
