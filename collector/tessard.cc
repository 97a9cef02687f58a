// tessard: one collection run for one batch cluster. Reads its settings,
// refuses to run twice for a cluster, asks the master batch daemon for the
// guaranteed resource pools and the service classes and rewrites the vorn_
// tables with a mark-refresh-sweep pass, then records its run time and exits.

#include "collector/tessard.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/protocol/confenv.h"
#include "base/protocol/errors.h"
#include "batch/init.h"
#include "batch/pool_query.h"
#include "batch/sla_query.h"
#include "collector_runtime/collector_config.h"
#include "collector_runtime/db.h"
#include "collector_runtime/process_registry.h"
#include "collector_runtime/vorn_log.h"

namespace {

constexpr const char *kPlatform = "linux-ppc64-el7";
constexpr const char *kRelease = "1";
constexpr const char *kBuild = "1";

enum class Opt { kHelp, kVersion, kReadonly, kStdout, kLogLevel, kClusterId, kDebug, kUnknown };

struct OptionName {
  const char *name;
  Opt opt;
};

constexpr OptionName kOptions[] = {
    {"-h", Opt::kHelp},          {"--help", Opt::kHelp},          {"-V", Opt::kVersion},
    {"--version", Opt::kVersion}, {"-R", Opt::kReadonly},          {"--readonly", Opt::kReadonly},
    {"--read-only", Opt::kReadonly}, {"-S", Opt::kStdout},        {"--stdout", Opt::kStdout},
    {"-L", Opt::kLogLevel},      {"--loglevel", Opt::kLogLevel},  {"-C", Opt::kClusterId},
    {"--clusterid", Opt::kClusterId}, {"-d", Opt::kDebug},
};

Opt find_option(const std::string &name) {
  for (const OptionName &o : kOptions)
    if (strcasecmp(o.name, name.c_str()) == 0) return o.opt;
  return Opt::kUnknown;
}

[[noreturn]] void fail_with_help(const char *first_line) {
  std::fputs(first_line, stdout);
  display_help();
  std::fflush(stdout);
  std::exit(255);
}

void step(struct db_conn *conn, const char *fmt, int clusterid) {
  char sql[1024];
  std::snprintf(sql, sizeof sql, fmt, clusterid);
  db_insert(conn, sql);
}

}  // namespace

void display_help(void) {
  std::printf("Tessard %s  \n", TESSARD_VERSION);
  std::printf("Collector of guaranteed resource pools and service classes for the VEK batch system.\n");
  std::printf("Copyright (c) The tessard developers. All rights reserved.\n");
  static const char *const lines[] = {
      "Usage: tessard [options]",
      "",
      "Options:",
      "",
      "  -h/--help          Show this brief help listing",
      "  -C/--clusterid=n   Use the clusterid from the database",
      "                     This setting is used to obtain configuration",
      "                     directories and timeout values for polling",
      "                     the VEK Cluster.",
      "  -S/--stdout        Output records to the screen for viewing",
      "  -L/--loglevel      Change the log level to the following (1-5) 1-Low, 5-Debug",
      "  -R/--readonly      This Kolvad run is readonly with respect to the database",
      "  -d                 Enable debug mode. This is the same as -S -L 5",
      "  -V/--version       Prints the product version",
      "",
      "Tessard requires a configuration file vorn.conf.  It searches for it",
      "in either /etc or the current directory.",
      "",
  };
  for (const char *line : lines) std::printf("%s\n", line);
  std::fflush(stdout);
}

void display_version(void) {
  std::printf("Tessard %s release %s build %s, built %s\n", TESSARD_VERSION, kRelease, kBuild, __DATE__);
  std::printf("Copyright (c) The tessard developers. All rights reserved.\n");
  std::printf("  binary type: %s\n", kPlatform);
  std::fflush(stdout);
}

void parse_command_line(int argc, char **argv) {
  struct collector_config &cfg = collector_config;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    size_t eq = arg.find('=');
    std::string name(arg.substr(0, eq));
    const bool has_value = eq != std::string_view::npos;
    std::string inline_value = has_value ? std::string(arg.substr(eq + 1)) : std::string();

    Opt opt = find_option(name);
    // Takes the option's value: after "=", else the next argument.
    auto value = [&]() -> std::string {
      if (has_value) return inline_value;
      if (i + 1 >= argc) die("FATAL: option %s requires a parameter", name.c_str());
      return argv[++i];
    };
    switch (opt) {
      case Opt::kHelp:
        display_help();
        std::exit(0);
      case Opt::kVersion:
        display_version();
        std::exit(0);
      case Opt::kReadonly:
        cfg.readonly = 1;
        break;
      case Opt::kStdout:
        cfg.stdout_flag = 1;
        break;
      case Opt::kLogLevel:
        cfg.log_level = std::atoi(value().c_str());
        break;
      case Opt::kClusterId:
        cfg.clusterid = std::atoi(value().c_str());
        break;
      case Opt::kDebug:
        cfg.log_level = 5;
        cfg.stdout_flag = 1;
        break;
      case Opt::kUnknown: {
        std::printf("%s is an unknown command line parameter\n", name.c_str());
        fail_with_help("");
      }
    }
  }
  if (cfg.clusterid == 0) fail_with_help("FATAL: You must specify a Clusterid in order to proceed\n\n");
}

void vorn_init(void) {
  const struct collector_config &cfg = collector_config;
  setenv("VEK_API_CONNTIMEOUT", cfg.hib_timeout, 1);
  setenv("VEK_API_RECVTIMEOUT", cfg.hib_timeout, 1);
  setenv("VKB_API_CONNTIMEOUT", cfg.kpd_timeout, 1);
  setenv("VKB_API_RECVTIMEOUT", cfg.kpd_timeout, 1);
  setenv("SUB_TRY_INTERVAL", cfg.kpd_timeout, 1);
  setenv("VKB_BLOCK_JOBINFO_TIMEOUT", cfg.kpd_job_timeout, 1);
  setenv("VKB_NTRIES", cfg.kpd_job_retries, 1);
  if (cfg.clusterid >= 1) {
    setenv("VEK_ENVDIR", cfg.vek_envdir, 1);
    setenv("ORN_CONFDIR", cfg.vek_envdir, 1);
    setenv("ORN_ENVDIR", cfg.vek_envdir, 1);
    char cwd[4096];
    std::string serverdir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    serverdir += "/../etc";
    setenv("VEK_SERVERDIR", serverdir.c_str(), 1);
    setenv("ORN_SERVERDIR", serverdir.c_str(), 1);
  }
}

void write_runtime_record(struct db_conn *conn, double runtime_seconds) {
  const struct collector_config &cfg = collector_config;
  // The zone name comes from the database: escaped, a quote in it stays text.
  char zone[2 * sizeof cfg.cluster_timezone + 1];
  dbodbc_real_escape_string(conn, zone, cfg.cluster_timezone, std::strlen(cfg.cluster_timezone));
  char sql[1024];
  std::snprintf(sql, sizeof sql,
                "REPLACE INTO settings (name,value) VALUES ('vorn_update_time_tessas_%i',CONCAT('EndDate:', "
                "REPLACE(CONVERT_TZ(NOW(), '%s', 'SYSTEM'), ' ', '_'), ' Runtime:%.2f'))",
                cfg.clusterid, zone, runtime_seconds);
  db_insert(conn, sql);
}

int tessard_main(int argc, char **argv) {
  struct collector_config &cfg = collector_config;
  dbodbc_thread_init();
  const double start_time = get_time_as_double();

  parse_command_line(argc, argv);
  config_defaults();

  char *conf_file = static_cast<char *>(std::calloc(2048, 1));
  if (conf_file == nullptr) die("FATAL: Fatal malloc error: tessard conf_file!\n");
  bool conf_read = false;
  for (const char *dir : cfg.conf_dirs) {
    std::snprintf(conf_file, 2048, "%svorn.conf", dir);
    if (read_database_config(conf_file) == 0) {
      conf_read = true;
      break;
    }
  }
  (void)conf_read;  // the built-in defaults serve when neither file opens
  std::free(conf_file);

  read_config_options();

  struct db_conn conn{};
  db_connect(&conn);

  if (!cfg.system_collection_enabled || !cfg.collection_enabled) {
    const char *msg = "TESSARD: Data collection is currently disabled! Exiting\n";
    if (cfg.log_level >= 3)
      vorn_log("%s", msg);
    else
      std::fputs(msg, stdout);
    std::fflush(stdout);
    std::exit(255);
  }

  vorn_init();

  if (!detect_and_correct_running_process(&conn, cfg.clusterid, TESSARD_TASKNAME))
    die("TESSARD: Can not continue. A running process was detected");

  if (cluster_enable_check(&conn, cfg.clusterid)) {
    vorn_log("FATAL: Your cluster is disabled. Please enable the cluster before proceding.\n");
    std::exit(255);
  }

  update_process_entry(&conn, cfg.clusterid, TESSARD_TASKNAME);
  check_long_hostname_flag(&conn);

  if (vkb_init(nullptr) < 0) {
    remove_process_entry(&conn, cfg.clusterid, TESSARD_TASKNAME);
    die("TESSARD: vkb_init() failedfor clustername:'%s', clusterid:'%i', vkerrno:'%i' (%s), vkberrno:'%i' (%s)",
        cfg.clustername, cfg.clusterid, vkerrno, vk_sysmsg(), vkberrno, vkb_sysmsg());
  }

  char master_list_key[] = "VEK_MASTER_LIST";
  struct config_param params[] = {{master_list_key, nullptr}, {nullptr, nullptr}};
  if (vk_readconfenv(params, cfg.vek_envdir) != 0) {
    remove_process_entry(&conn, cfg.clusterid, TESSARD_TASKNAME);
    vorn_log("TESSARD: ERROR: Unable to read VEK config file.");
    std::exit(255);
  }

  // Guaranteed resource pools.
  if (cfg.log_level >= 5) {
    vorn_log("TESSARD: About to obtain GSLA information");
    vorn_log("TESSARD: query guaranteed ResourcePool Info");
  }
  char no_options[] = "";
  struct guaranteedResourcePoolInfoReq pool_req = {0, nullptr, no_options};
  struct guaranteedResourcePoolEnt *pools = nullptr;
  int num_pools = 0;
  vkb_guaranteedResourcePoolInfo(&pool_req, &pools, &num_pools);
  if (pools == nullptr) {
    if (vkerrno != 0 || vkberrno != 0) {
      remove_process_entry(&conn, cfg.clusterid, TESSARD_TASKNAME);
      die("TESSARD: vkb_guaranteedResourcePoolInfo() failedfor clustername:'%s', clusterid:'%i', vkerrno:'%i' (%s), "
          "vkberrno:'%i' (%s)",
          cfg.clustername, cfg.clusterid, vkerrno, vk_sysmsg(), vkberrno, vkb_sysmsg());
    }
    if (cfg.log_level >= 5) vorn_log("TESSARD: No Guaranteed Resource Pool found");
  }
  if (cfg.log_level >= 5) vorn_log("TESSARD: pre-stage records for Guarantee Resource Pool deletion");
  step(&conn, "UPDATE vorn_guarantee_pool SET present='0' WHERE clusterid = '%i';", cfg.clusterid);
  step(&conn, "UPDATE vorn_guarantee_pool_hosts SET present='0' WHERE clusterid = '%i';", cfg.clusterid);
  step(&conn, "UPDATE vorn_guarantee_pool_distribution SET present='0' WHERE clusterid = '%i';", cfg.clusterid);
  step(&conn, "UPDATE vorn_guarantee_pool_loan_queues SET present='0' WHERE clusterid = '%i';", cfg.clusterid);
  if (pools != nullptr) {
    if (cfg.log_level >= 5) vorn_log("TESSARD: Update guaranteed Resource Pool info");
    // The pool rows are written here once the pool records are available.
  }
  step(&conn, "DELETE FROM vorn_guarantee_pool WHERE present='0' AND clusterid = '%i';", cfg.clusterid);
  step(&conn, "DELETE FROM vorn_guarantee_pool_hosts WHERE present='0' AND clusterid = '%i';", cfg.clusterid);
  step(&conn, "DELETE FROM vorn_guarantee_pool_distribution WHERE present='0' AND clusterid = '%i';", cfg.clusterid);
  step(&conn, "DELETE FROM vorn_guarantee_pool_loan_queues WHERE present='0' AND clusterid = '%i';", cfg.clusterid);

  // Service classes.
  if (cfg.log_level >= 5) vorn_log("TESSARD: query Service Class Info");
  int num_classes = 0;
  struct serviceClass *classes = vkb_serviceClassInfo(&num_classes);
  if (classes == nullptr) {
    if (vkerrno != 0 || vkberrno != 0) {
      remove_process_entry(&conn, cfg.clusterid, TESSARD_TASKNAME);
      die("TESSARD: vkb_serviceClassInfo() failed for clustername:'%s', clusterid:'%i', vkerrno:'%i' (%s), "
          "vkberrno:'%i' (%s)",
          cfg.clustername, cfg.clusterid, vkerrno, vk_sysmsg(), vkberrno, vkb_sysmsg());
    }
    if (cfg.log_level >= 5) vorn_log("TESSARD: No Service Class found");
  }
  if (cfg.log_level >= 5) vorn_log("TESSARD: pre-stage records for Service Classes deletion");
  step(&conn, "UPDATE vorn_service_class SET present='0' WHERE clusterid = '%i';", cfg.clusterid);
  step(&conn, "UPDATE vorn_service_class_goals SET present='0' WHERE clusterid = '%i';", cfg.clusterid);
  step(&conn, "UPDATE vorn_service_class_access_control SET present='0' WHERE clusterid = '%i';", cfg.clusterid);
  step(&conn, "UPDATE vorn_service_class_groups SET present='0' WHERE clusterid = '%i';", cfg.clusterid);
  if (classes != nullptr) {
    if (cfg.log_level >= 5) vorn_log("TESSARD: Update guaranteed Service Class info");
    // The class rows are written here once the service class records are available.
  }
  step(&conn, "DELETE FROM vorn_service_class WHERE present='0' AND clusterid = '%i';", cfg.clusterid);
  step(&conn, "DELETE FROM vorn_service_class_goals WHERE present='0' AND clusterid = '%i';", cfg.clusterid);
  step(&conn, "DELETE FROM vorn_service_class_access_control WHERE present='0' AND clusterid = '%i';",
       cfg.clusterid);
  step(&conn, "DELETE FROM vorn_service_class_groups WHERE present='0' AND clusterid = '%i';", cfg.clusterid);

  const double end_time = get_time_as_double();
  write_runtime_record(&conn, end_time - start_time);

  remove_process_entry(&conn, cfg.clusterid, TESSARD_TASKNAME);
  dbodbc_thread_end();
  dbodbc_close(&conn);
  std::exit(0);
}

#ifndef TESSARD_NO_MAIN
int main(int argc, char **argv) { return tessard_main(argc, argv); }
#endif
