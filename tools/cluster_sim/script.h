#ifndef VEK_TOOLS_CLUSTER_SIM_SCRIPT_H
#define VEK_TOOLS_CLUSTER_SIM_SCRIPT_H

// Scripted answers: the rules of a cluster file with their remaining uses,
// and the answer a daemon gives to one request.

#include <mutex>
#include <string>
#include <vector>

#include "base/protocol/header.h"
#include "tools/cluster_sim/cluster_model.h"

namespace vek_sim {

// What goes back for one request: the messages in order (each one datagram
// over UDP), after a delay, and whether the connection is closed afterwards.
struct Response {
  std::vector<std::vector<char>> sends;
  int delay_ms = 0;
  bool close = false;
  std::string outcome;  // for the request log
};

class Script {
 public:
  explicit Script(const std::vector<Rule> &rules);
  // The first rule for op on host that still has uses left, with one use
  // taken; a copy, or false when none applies. Thread-safe.
  bool take(const std::string &op, const std::string &host, Rule *out);

 private:
  std::mutex mu_;
  std::vector<Rule> rules_;
};

// A header followed by a body, the header written with the fields of hdr as
// they are (version included: replies carry the simulated daemon's version),
// with extra and checksum in strict-checking mode.
std::vector<char> frame(const ORNHeader &hdr, const char *body, size_t len);

// Applies a rule to the normal answer `reply`: busy and refuse answer with
// the rule's code and no body; cut sends a prefix and closes; silent sends
// nothing; wrong_refcode sends a copy with another refCode first;
// garbage_header sends a header that is no header and closes; bad_checksum
// sends the answer with its header checksum off by one bit; delay waits.
// wrong_master is the load information daemon's and is handled there.
void apply_rule(const Rule &r, const ORNHeader &request, int version, std::vector<char> reply,
                Response *out);

// The sixteen bytes sent as a garbage header: they decode as some header,
// but with a length far beyond any reply a client accepts.
const std::vector<char> &garbage_header();

}  // namespace vek_sim

#endif
