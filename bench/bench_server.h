// The throwaway MariaDB server of the database benchmarks and the collector
// settings that point at it.
#ifndef BENCH_BENCH_SERVER_H
#define BENCH_BENCH_SERVER_H

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "collector_runtime/collector_config.h"

namespace bench {

struct Server {
  std::map<std::string, std::string> vars;  // the state file's DB_* and ODBCINI
  std::string state, work;                  // state file; scratch directory
  bool own = false;                         // started here, removed by close()
};

inline std::string db_script() { return std::string(VEK_SOURCE_DIR) + "/scripts/throwaway-db.sh"; }

// Uses the server named by VEK_BENCH_DB_STATE, or starts one of its own
// (extra_options go to the server's command line). Points ODBCINI at its
// data source and makes a scratch directory. False when no server is there.
inline bool open(Server &s, const std::string &extra_options = "") {
  char tmpl[] = "/tmp/tessard-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  s.work = tmpl;
  const char *given = std::getenv("VEK_BENCH_DB_STATE");
  if (given != nullptr) {
    s.state = given;
  } else {
    s.state = s.work + "/db.state";
    const std::string cmd =
        "DB_EXTRA_OPTS='" + extra_options + "' " + db_script() + " start '" + s.state + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    s.own = true;
  }
  std::ifstream in(s.state);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'') v = v.substr(1, v.size() - 2);
    s.vars[line.substr(0, eq)] = v;
  }
  setenv("ODBCINI", s.vars["ODBCINI"].c_str(), 1);
  return !s.vars["DB_SOCKET"].empty();
}

// Removes what open() made.
inline void close(Server &s) {
  if (s.own) std::system((db_script() + " destroy '" + s.state + "'").c_str());
  if (!s.work.empty()) std::system(("rm -rf '" + s.work + "'").c_str());
}

// collector_config at its defaults, pointed at the server's socket, for
// cluster 1, logging to a file.
inline void configure_collector(Server &s) {
  std::memset(&collector_config, 0, sizeof collector_config);
  config_defaults();
  std::snprintf(collector_config.db_host, sizeof collector_config.db_host, "127.0.0.1;%s",
                s.vars["DB_SOCKET"].c_str());
  std::snprintf(collector_config.db_database, sizeof collector_config.db_database, "%s", s.vars["DB_NAME"].c_str());
  std::snprintf(collector_config.db_user, sizeof collector_config.db_user, "%s", s.vars["DB_USER"].c_str());
  std::snprintf(collector_config.db_pass, sizeof collector_config.db_pass, "%s", s.vars["DB_PASS"].c_str());
  std::snprintf(collector_config.log_file, sizeof collector_config.log_file, "%s/collector.log", s.work.c_str());
  collector_config.db_port = std::atoi(s.vars["DB_PORT"].c_str());
  collector_config.clusterid = 1;
  collector_config.log_destination = LOGDEST_FILE;
  collector_config.remote_poller = -1;
}

}  // namespace bench

#endif
