// The privileges that db/grants.sql gives the collector's database user are
// enough for every statement of a run and no wider: a user holding only them
// reads its settings, registers, refreshes and sweeps the eight tables and
// records its run time without an error, and cannot change the cluster rows
// it only reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "collector/tessard.h"
#include "collector_runtime/collector_config.h"
#include "collector_runtime/db.h"
#include "collector_runtime/process_registry.h"
#include "tests/support/reply_samples.h"
#include "tests/support/test_db.h"

namespace {

// Cluster id of every row this test clears and inserts; vorn_processes keys it as taskid instead
// of clusterid.
constexpr int kCluster = 61;
// Account created by root below and then handed to the collector's config, so every statement of
// the run goes through only the granted privileges.
constexpr const char *kUser = "least";
constexpr const char *kPass = "least-privileged-7";

// The statements of db/grants.sql (comment lines dropped), for user.
std::vector<std::string> grant_statements(const std::string &user) {
  // VEK_SOURCE_DIR locates the source tree; when unset, grants.sql is read relative to the current
  // directory.
  const char *src = std::getenv("VEK_SOURCE_DIR");
  const std::string text = testdb::read_file(std::string(src ? src : ".") + "/db/grants.sql");
  std::vector<std::string> out;
  std::string stmt;
  size_t pos = 0;
  // Walks the text line by line; for a last line without a newline, end becomes size and pos moves
  // past it, ending the loop.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Blank lines and lines beginning with "--" are dropped; rfind at position 0 tests for a
    // prefix.
    if (line.empty() || line.rfind("--", 0) == 0) continue;
    stmt += line + " ";
    // Lines are joined with spaces until one ends in ';', so a grant spanning several lines
    // becomes one statement.
    if (line.back() != ';') continue;
    // Every occurrence of the documented account is swapped for user, e.g. "... TO
    // 'tessard'@'localhost';" becomes "... TO 'least'@'%';".
    for (size_t at; (at = stmt.find("'tessard'@'localhost'")) != std::string::npos;)
      stmt.replace(at, std::string("'tessard'@'localhost'").size(), user);
    out.push_back(stmt);
    stmt.clear();
  }
  return out;
}

TEST(GrantsTest, DocumentedPrivilegesCoverARunAndNoMore) {
  const std::string user = std::string("'") + kUser + "'@'%'";
  testdb::Conn root(true);
  root.exec("DROP USER IF EXISTS " + user);
  root.exec("CREATE USER " + user + " IDENTIFIED BY '" + kPass + "'");
  const std::vector<std::string> grants = grant_statements(user);
  // The count pins the parse to the file: a grant added to or removed from grants.sql makes this
  // fail before any privilege is tested.
  ASSERT_EQ(grants.size(), 11u);
  for (const std::string &g : grants) ASSERT_TRUE(root.exec(g)) << g;

  testdb::Conn check;
  for (const char *t : {"vorn_guarantee_pool", "vorn_guarantee_pool_hosts", "vorn_guarantee_pool_distribution",
                        "vorn_guarantee_pool_loan_queues", "vorn_service_class", "vorn_service_class_goals",
                        "vorn_service_class_groups", "vorn_service_class_access_control", "vorn_processes",
                        "vorn_clusters"})
    check.exec(std::string("DELETE FROM ") + t + " WHERE " +
               (std::string(t) == "vorn_processes" ? "taskid" : "clusterid") + " = " + std::to_string(kCluster));
  // The clustername 'narrow' is what read_config_options must read back at the check below.
  check.exec("INSERT INTO vorn_clusters (clusterid, clustername, max_nonjob_runtime) VALUES (" +
             std::to_string(kCluster) + ", 'narrow', 300)");

  testdb::TempDir dir;
  testdb::configure_collector(dir.file("collector.log"));
  std::snprintf(collector_config.db_user, sizeof collector_config.db_user, "%s", kUser);
  std::snprintf(collector_config.db_pass, sizeof collector_config.db_pass, "%s", kPass);
  collector_config.clusterid = kCluster;
  collector_config.log_level = 3;

  read_config_options();
  EXPECT_STREQ(collector_config.clustername, "narrow");
  db_conn conn{};
  db_connect(&conn);
  ASSERT_EQ(detect_and_correct_running_process(&conn, kCluster, TESSARD_TASKNAME), 1);
  EXPECT_EQ(cluster_enable_check(&conn, kCluster), 0);
  update_process_entry(&conn, kCluster, TESSARD_TASKNAME);
  check_long_hostname_flag(&conn);

  // Two passes: the second has fewer records, so its sweep deletes rows.
  for (int n : {3, 1}) {
    guaranteedResourcePoolInfoReply pools = vkb_samples::make_pools(n);
    serviceClass *classes = vkb_samples::make_classes(n + 1);
    run_pool_step(&conn, pools.ents, pools.numEnts);
    run_service_class_step(&conn, classes, n + 1);
    vkb_freeGuaranteedResourcePoolEntArray(pools.ents, pools.numEnts);
    free_service_class_array(classes, n + 1);
  }
  write_runtime_record(&conn, 1.5);
  remove_process_entry(&conn, kCluster, TESSARD_TASKNAME);

  const std::string where = " WHERE clusterid = " + std::to_string(kCluster);
  EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool" + where), "1");
  EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM vorn_service_class" + where), "2");
  // remove_process_entry must have deleted the registration made by update_process_entry.
  EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM vorn_processes WHERE taskid = " + std::to_string(kCluster)), "0");
  EXPECT_NE(check.scalar("SELECT value FROM settings WHERE name = 'vorn_update_time_tessas_" +
                         std::to_string(kCluster) + "'"),
            "<none>");
  std::string log = testdb::read_file(dir.file("collector.log"));
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  // What the collector only reads, it cannot change.
  EXPECT_EQ(db_insert(&conn, ("UPDATE vorn_clusters SET disabled = 'on'" + where).c_str()), 0);
  log = testdb::read_file(dir.file("collector.log"));
  EXPECT_NE(log.find("ERROR: A database insert failed! Error:'1142'"), std::string::npos) << log;
  // The refused update left the cluster row's disabled column as it was inserted.
  EXPECT_EQ(check.scalar("SELECT disabled FROM vorn_clusters" + where), "");

  dbodbc_close(&conn);
  // Root removes the account; the DROP USER IF EXISTS at the start covers a run that stopped
  // before this line.
  root.exec("DROP USER " + user);
}

}  // namespace
