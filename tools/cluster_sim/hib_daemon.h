#ifndef VEK_TOOLS_CLUSTER_SIM_HIB_DAEMON_H
#define VEK_TOOLS_CLUSTER_SIM_HIB_DAEMON_H

// The load information daemon's side, without the socket: one request
// message (header and body, as one datagram or as read from a stream) in,
// the messages to send back out.

#include <string>
#include <vector>

#include "base/protocol/header.h"
#include "tools/cluster_sim/master_daemon.h"
#include "tools/cluster_sim/vek_conf.h"

namespace vek_sim {

// Reply statuses for requests the daemon cannot serve: a body that does not
// decode or an operation it does not know (read by clients as "HIB protocol
// error"), and a configuration file it does not have ("Cannot open file").
inline constexpr int kHibProtocolError = 7;
inline constexpr int kHibNoSuchFile = 34;

// The operation name used in rules and in the request log.
std::string hib_op_name(int opCode);

// The answer of the daemon on `host` (a server host's name, or the client
// host for the daemon on 127.0.0.1) to one request. confdir is what the
// handed-out vek.conf names as its directory.
Response hib_answer(const ORNHeader &req, const char *body, size_t len, Snapshot &snap, const std::string &host,
                    const Ports &ports, const std::string &confdir);

}  // namespace vek_sim

#endif
