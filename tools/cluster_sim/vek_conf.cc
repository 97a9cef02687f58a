/*
 * Builds the client's vek.conf and hosts-file text from a cluster model and its ports, and writes
 * both files along with the directories vek.conf names. write_client_conf chains its steps with
 * &&, so the first failure stops the sequence and leaves its message in *error.
 */
#include "tools/cluster_sim/vek_conf.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vek_sim {
namespace {

bool make_dir(const std::string &d, std::string *error) {
  // EEXIST counts as success, so writing into an existing configuration directory works.
  if (mkdir(d.c_str(), 0755) == 0 || errno == EEXIST) return true;
  *error = d + ": " + std::strerror(errno);
  return false;
}

bool write_file(const std::string &path, const std::string &text, std::string *error) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // The stream is closed before it is tested so that a failure to flush buffered text shows in its
  // state.
  out.close();
  if (out) return true;
  *error = path + ": cannot write";
  return false;
}

}  // namespace

std::string vek_conf_text(const Cluster &c, const Ports &p, const std::string &confdir) {
  // The master first, then the other server hosts: the order in which the
  // client tries master candidates.
  std::string masters = c.master;
  for (const auto &h : c.hosts) {
    // The master may also be listed in hosts; the check keeps it from appearing twice. For master
    // "h1" and hosts h1, h2, the list is "h1 h2".
    if (h.name != c.master) masters += " " + h.name;
  }
  std::string t;
  t += "# Written by vek-sim for the simulated cluster " + c.name + ".\n";
  t += "VEK_CONFDIR=" + confdir + "\n";
  t += "VEK_SERVERDIR=" + confdir + "\n";
  t += "VKB_SHAREDIR=" + confdir + "/share\n";
  t += "VEK_TMPDIR=" + confdir + "/tmp\n";
  t += "VEK_ENABLE_ORN=N\n";
  t += "VEK_HIB_PORT=" + std::to_string(p.hib) + "\n";
  t += "VKB_KPD_PORT=" + std::to_string(p.kpd) + "\n";
  t += "VEK_MASTER_LIST=\"" + masters + "\"\n";
  if (p.query != 0) t += "VKB_QUERY_PORT=" + std::to_string(p.query) + "\n";
  std::string proxies;
  for (const auto &h : c.hosts) {
    if (h.proxy) proxies += (proxies.empty() ? "" : " ") + h.name;
  }
  // Proxy settings are written only when both a proxy port is set and at least one host is marked
  // proxy.
  if (p.proxy != 0 && !proxies.empty()) {
    t += "VEK_PROXY_HOSTS=\"" + proxies + "\"\n";
    t += "VEK_PROXY_PORT=" + std::to_string(p.proxy) + "\n";
  }
  t += "VEK_NON_PRIVILEGED_PORTS=Y\n";
  if (c.strict_checking) t += "VEK_STRICT_CHECKING=y\n";
  // Extra entries from the model come after the built-in keys.
  for (const auto &[k, v] : c.conf) t += k + "=" + v + "\n";
  return t;
}

std::string hosts_text(const Cluster &c) {
  std::string t = "# Written by vek-sim: every host of the simulated cluster is on loopback.\n";
  t += "127.0.0.1 " + c.client_host + "\n";
  for (const auto &h : c.hosts) t += h.address + " " + h.name + "\n";
  return t;
}

bool write_client_conf(const Cluster &c, const Ports &p, const std::string &dir, std::string *error) {
  return make_dir(dir, error) && make_dir(dir + "/share", error) && make_dir(dir + "/tmp", error) &&
         write_file(dir + "/vek.conf", vek_conf_text(c, p, dir), error) &&
         write_file(dir + "/hosts", hosts_text(c), error);
}

}  // namespace vek_sim
