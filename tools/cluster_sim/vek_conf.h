#ifndef VEK_TOOLS_CLUSTER_SIM_VEK_CONF_H
#define VEK_TOOLS_CLUSTER_SIM_VEK_CONF_H

// The client-side files that point the libraries at a running simulator:
// vek.conf with the daemons' ports and the master list, and the cluster
// hosts file that makes every simulated host name resolve to its loopback
// address.

#include <string>

#include "tools/cluster_sim/cluster_model.h"

namespace vek_sim {

struct Ports {
  int hib = 0;  // load information daemon, UDP and TCP, on every host
  int kpd = 0;  // master batch daemon, TCP, on the master host
  int query = 0;  // the master's query port; 0: none
  int proxy = 0;  // query proxies, TCP, on the hosts marked proxy; 0: none
};

// vek.conf as the load information daemon hands it out (operation 19) and
// as --write-vek-conf writes it; confdir is written as VEK_CONFDIR.
std::string vek_conf_text(const Cluster &c, const Ports &p, const std::string &confdir);

// The hosts file: one line per server host and one for the client host on
// 127.0.0.1.
std::string hosts_text(const Cluster &c);

// Writes vek.conf and hosts into dir (created when missing), plus the
// directories VKB_SHAREDIR and VEK_TMPDIR name. Returns true, or false with
// *error.
bool write_client_conf(const Cluster &c, const Ports &p, const std::string &dir, std::string *error);

}  // namespace vek_sim

#endif
