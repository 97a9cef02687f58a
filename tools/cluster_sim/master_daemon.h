#ifndef VEK_TOOLS_CLUSTER_SIM_MASTER_DAEMON_H
#define VEK_TOOLS_CLUSTER_SIM_MASTER_DAEMON_H

// The master batch daemon's side of a connection, without the socket: one
// decoded request header and its body in, the bytes to send back out.

#include <string>
#include <vector>

#include "base/protocol/header.h"
#include "batch/errors.h"
#include "tools/cluster_sim/cluster_model.h"
#include "tools/cluster_sim/script.h"
#include "tools/cluster_sim/wire_records.h"

namespace vek_sim {

// One loaded cluster file: the model, its wire records and its script. A
// new one replaces the old on reload; requests in flight keep theirs.
struct Snapshot {
  explicit Snapshot(Cluster c) : cluster(std::move(c)), records(cluster), script(cluster.rules) {}
  Cluster cluster;
  WireRecords records;
  Script script;
};

// Operation codes the master answers.
inline constexpr int kOpHandshake = 1024;
inline constexpr int kOpHandshakeOk = 1023;
// Answers to requests the master cannot serve: an operation it does not
// know ("Batch protocol error") and a body that does not decode ("XDR
// encode/decode error").
inline constexpr int kReplyProtocolError = 60;
inline constexpr int kReplyXdrError = VKBE_XDR;
// The largest request body read; a longer announced length ends the
// connection.
inline constexpr unsigned kMaxRequestBody = 1u << 20;

// The operation name used in rules and in the request log.
std::string master_op_name(int opCode);

// The answer of the master on `host` to one request.
Response master_answer(const ORNHeader &req, std::vector<char> &body, Snapshot &snap,
                       const std::string &host);

}  // namespace vek_sim

#endif
