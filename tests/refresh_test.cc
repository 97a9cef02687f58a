// The pool and service class collections against the throwaway server:
// exact rows in the eight tables, batching, hostile names, mark-refresh-sweep
// and the sweep that is skipped after a failed statement.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/tessard.h"
#include "collector_runtime/collector_config.h"
#include "collector_runtime/db.h"
#include "collector_runtime/run_metrics_testing.h"
#include "collector_runtime/seams_testing.h"
#include "tests/support/record_builders.h"
#include "tests/support/test_db.h"

namespace {

constexpr int kCluster = 51;
constexpr int kOtherCluster = 99;

const char *const kTables[] = {
    "vorn_guarantee_pool",       "vorn_guarantee_pool_hosts", "vorn_guarantee_pool_distribution",
    "vorn_guarantee_pool_loan_queues", "vorn_service_class",  "vorn_service_class_goals",
    "vorn_service_class_groups", "vorn_service_class_access_control",
};

// Statements seen by the exec seam, and an optional failure for those that
// start with a given text (the Nth of them, 1-based).
std::vector<std::string> g_statements;
std::string g_fail_prefix;
int g_fail_nth, g_fail_seen;
// The answer of the injected failure: by default a statement the server
// refuses whatever its values.
const char *g_fail_sqlstate = "42000";
int g_fail_native = 1064;

// Runs once, right before the Nth statement (1-based) that starts with
// g_hook_prefix goes to the server: the place to stop the server or take a
// row lock from another session.
std::string g_hook_prefix;
int g_hook_nth, g_hook_seen;
std::function<void()> g_before_hook;
// Statements the server executed successfully, in order.
std::vector<std::string> g_executed;

int recording_exec(SQLHSTMT stmt, const char *sql, db_diag *diag) {
  if (g_before_hook && std::strncmp(sql, g_hook_prefix.c_str(), g_hook_prefix.size()) == 0 &&
      ++g_hook_seen == g_hook_nth) {
    auto hook = std::move(g_before_hook);
    g_before_hook = nullptr;
    hook();
  }
  if (!g_fail_prefix.empty() && std::strncmp(sql, g_fail_prefix.c_str(), g_fail_prefix.size()) == 0 &&
      ++g_fail_seen == g_fail_nth) {
    g_statements.emplace_back(std::string("failed: ") + sql);
    std::snprintf(diag->sqlstate, sizeof diag->sqlstate, "%s", g_fail_sqlstate);
    diag->native = g_fail_native;
    std::snprintf(diag->message, sizeof diag->message, "injected failure");
    return -1;
  }
  if (std::strcmp(sql, "select 1") != 0) g_statements.emplace_back(sql);
  const int rc = vorn_real_exec(stmt, sql, diag);
  if (rc == 0) g_executed.emplace_back(sql);
  return rc;
}

using vek_records::ClassSpec;
using vek_records::GoalSpec;
using vek_records::PoolSpec;

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testdb::configure_collector(dir_.file("collector.log"));
    collector_config.clusterid = kCluster;
    collector_config.log_level = 3;
    vorn_seams env = *vorn_default_env();
    env.exec = recording_exec;
    seams_.emplace(env);
    g_statements.clear();
    g_fail_prefix.clear();
    g_fail_nth = g_fail_seen = 0;
    g_fail_sqlstate = "42000";
    g_fail_native = 1064;
    g_before_hook = nullptr;
    g_hook_prefix.clear();
    g_hook_nth = g_hook_seen = 0;
    for (const char *t : kTables) check_.exec(std::string("DELETE FROM ") + t);
    check_.exec("DELETE FROM settings");
    db_connect(&conn_);
    g_statements.clear();
  }
  void TearDown() override {
    dbodbc_close(&conn_);
    seams_.reset();
    long_hostname_flag = 1;
  }

  guaranteedResourcePoolEnt *pools(const std::vector<PoolSpec> &specs) {
    return vek_records::build_pools(arena_, specs);
  }
  serviceClass *classes(const std::vector<ClassSpec> &specs) {
    return vek_records::build_classes(arena_, specs);
  }

  // Rows of a query as "a|b|c" lines.
  std::vector<std::string> rows(const std::string &sql) {
    std::vector<std::string> out;
    for (const auto &r : check_.query(sql)) {
      std::string line;
      for (size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + r[i].value_or("NULL");
      out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> table(const std::string &columns, const std::string &from, const std::string &order,
                                 int cluster = kCluster) {
    return rows("SELECT " + columns + " FROM " + from + " WHERE clusterid=" + std::to_string(cluster) +
                " ORDER BY " + order);
  }
  std::string log() const { return testdb::read_file(dir_.file("collector.log")); }
  int statements_starting(const std::string &prefix) {
    int n = 0;
    for (const std::string &s : g_statements) n += s.rfind(prefix, 0) == 0;
    return n;
  }

  std::optional<ScopedVornSeams> seams_;
  testdb::TempDir dir_;
  testdb::Conn check_;
  db_conn conn_{};
  vek_records::Arena arena_;
};

std::vector<PoolSpec> representative_pools() {
  return {
      {"slotpool", 1, "slots", "select[type=='X86' && mem>100]", 4, 30, 1, 2, 5, 100, 40, 10, 4,
       {{"team_a", 5, 1, 5, 3, 7}, {"<others>", 9, 9, 9, 9, 9}, {"team_b", 2, 0, 2, 0, 1}},
       {"h1.example.com", "h2"}, {"normal", "short"}},
      {"hostpool", 2, "hosts", "", 0, 0, 0, 0, 2, 8, 2, 4, 10, {}, {}, {"q1", "q2", "q3"}},
      {"respool", 3, "licA", "rusage[licA=1]", 0, 0, 0, 0, 4, 6, 6, 3, -1, {}, {"r1", "r2"}, {}},
      {"pkgpool", 4, "pkg", "", 1, 0, 0, 0, 0, 3, 3, 2, 0, {{"<others>", 1, 1, 1, 1, 1}}, {"p1.dom.org"}, {}},
      {"oddpool", 9, "x", "", 0, 0, 0, 0, 1, 0, 0, -2, 0, {}, {"never"}, {}},
  };
}

TEST_F(RefreshTest, PoolsLandInTheirFourTables) {
  struct Case {
    int flag;
    const char *h1, *p1;
  } cases[] = {{1, "h1.example.com", "p1.dom.org"}, {0, "h1", "p1"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flag);
    for (const char *t : kTables) check_.exec(std::string("DELETE FROM ") + t);
    long_hostname_flag = c.flag;
    std::vector<PoolSpec> specs = representative_pools();
    run_pool_step(&conn_, pools(specs), static_cast<int>(specs.size()));

    EXPECT_EQ(table("name, poolType, rsrcName, res_select, slots_per_host, loan_duration, policies, retain, status, "
                    "total, free, guar_config, guar_used, present",
                    "vorn_guarantee_pool", "name"),
              (std::vector<std::string>{
                  "hostpool|hosts|hosts||0|0|0|0|unknown|8|2|4|0|1",
                  "oddpool|unknown|x||0|0|0|0|overcommitted|0|0|-2|-1|1",
                  "pkgpool|package|pkg||1|0|0|0|ok|3|3|2|2|1",
                  "respool|resource|licA|rusage[licA=1]|0|0|0|0|close_loans|6|6|3|-1|1",
                  "slotpool|slots|slots|select[type=='X86' && mem>100]|4|30|1|2|overcommitted  close_loans|100|40|10|6|1",
              }));
    EXPECT_EQ(table("name, consumer, alloc, alloc_type, guarantee_config, guarantee_used, total_used, present",
                    "vorn_guarantee_pool_distribution", "name, consumer"),
              (std::vector<std::string>{"slotpool|team_a|5|1|5|3|7|1", "slotpool|team_b|2|0|2|0|1|1"}));
    EXPECT_EQ(table("name, queue, present", "vorn_guarantee_pool_loan_queues", "name, queue"),
              (std::vector<std::string>{"slotpool|normal|1", "slotpool|short|1"}));
    EXPECT_EQ(table("name, host, present", "vorn_guarantee_pool_hosts", "name, host"),
              (std::vector<std::string>{std::string("pkgpool|") + c.p1 + "|1", std::string("slotpool|") + c.h1 + "|1",
                                        "slotpool|h2|1"}));
  }
  // Record counts: the "<others>"-only distribution sends nothing but counts 1.
  std::string text = log();
  EXPECT_NE(text.find("TESSARD: There were '3' records refreshed in the database this pass\n"), std::string::npos);
  EXPECT_NE(text.find("TESSARD: There were '1' records refreshed in the database this pass\n"), std::string::npos);
  EXPECT_NE(text.find("TESSARD: There were '5' records refreshed in the database this pass\n"), std::string::npos);
  EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
}

std::vector<ClassSpec> representative_classes() {
  return {
      // A guarantee class: access control, no groups, no consumer, priority 0.
      {"gold", 7.9f, {{"", 3, 1 | 4, 0, 10, 4, 10}}, "u1 u2", "it's a guarantee", "", 2.5f, true, "cons", "req", 60,
       "[QUEUES normal short] [USERS ugroup1]", 1},
      // Two goals, one of them a guarantee: an ordinary class.
      {"mixed", 12.7f, {{"(8:00-17:00)", 0, 1 | 4, 0, 5, 3, 5}, {"", 3, 2 | 16, 1, 2, 1, 2}}, "  g1   g2 ",
       "two goals", "MOVE", 0.333f, true, "cons/a", "select[x]", 45, "[USERS ignored]", 0},
      // Goals of every type and state, blank-only groups, no control entry.
      {"every",
       -3.5f,
       {{"w0", 0, 1 | 8, 1, 2, 3, 4},
        {"w1", 1, 1, 5, 6, 7, 8},
        {"w2", 2, 2, 9, 10, 11, 12},
        {"w3", 3, 16, 13, 14, 15, 16},
        {"w4", 7, 0, 17, 18, 19, 20}},
       "     ", "", "", 1.0f, false, "", "", 0, "", 0},
      // A group word of 60 characters.
      {"longgroup", 1.0f, {}, std::string(60, 'g'), "", "", 0.0f, false, "", "", 0, "", 0},
      // Unknown access-control type words give type 0.
      {"other", 0.0f, {{"", 3, 0, 0, 0, 0, 0}}, "", "", "", 0.0f, false, "", "", 0, "[OTHERS a b]", 0},
  };
}

TEST_F(RefreshTest, ServiceClassesLandInTheirFourTables) {
  std::vector<ClassSpec> specs = representative_classes();
  run_service_class_step(&conn_, classes(specs), static_cast<int>(specs.size()));

  EXPECT_EQ(table("name, description, consumer, priority, control_action, auto_attach, orn_res_req, "
                  "max_host_idle_time, throughput, present",
                  "vorn_service_class", "name"),
            (std::vector<std::string>{
                "every|||-3||0||0|1|1",
                "gold|it's a guarantee||0||1||0|2.5|1",
                "longgroup|||1||0||0|0|1",
                "mixed|two goals|cons/a|12|MOVE|0|select[x]|45|0.33|1",
                "other|||0||0||0|0|1",
            }));
  EXPECT_EQ(table("name, goal_seq, goalType, goal_window, status, min_config, goal_config, actual, optimum, present",
                  "vorn_service_class_goals", "name, goal_seq"),
            (std::vector<std::string>{
                "every|0|DEADLINE|w0|Active:Delayed|1|2|3|4|1",
                "every|1|VELOCITY|w1|Active:|5|6|7|8|1",
                "every|2|THROUGHPUT|w2|Inactive|9|10|11|12|1",
                "every|3|GUARANTEE|w3|Disabled|13|14|15|16|1",
                "every|4|GUARANTEE|w4||17|18|19|20|1",
                "gold|0|GUARANTEE||Active:On time|0|10|4|10|1",
                "mixed|0|DEADLINE|(8:00-17:00)|Active:On time|0|5|3|5|1",
                "mixed|1|GUARANTEE||Inactive|1|2|1|2|1",
                "other|0|GUARANTEE|||0|0|0|0|1",
            }));
  EXPECT_EQ(table("name, user_or_group, present", "vorn_service_class_groups", "name, user_or_group"),
            (std::vector<std::string>{"longgroup|" + std::string(60, 'g') + "|1", "mixed|g1|1", "mixed|g2|1"}));
  EXPECT_EQ(table("name, acl_type, acl_member, present", "vorn_service_class_access_control",
                  "name, acl_type, acl_member"),
            (std::vector<std::string>{"gold|1|normal|1", "gold|1|short|1", "gold|2|ugroup1|1", "other|0|a|1",
                                      "other|0|b|1"}));
  // Access-control count: every word, type words included.
  EXPECT_NE(log().find("TESSARD: There were '5' records refreshed in the database this pass\n"), std::string::npos);
  EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
}

TEST_F(RefreshTest, ManyLongGoalsGoOutInSeveralStatements) {
  ClassSpec big_class{"big", 1.0f, {}, "", "", "", 0.0f, false, "", "", 0, "", 0};
  for (int i = 0; i < 600; ++i)
    big_class.goals.push_back({"(" + std::to_string(i) + ") " + std::string(150, 'w'), 0, 1 | 4, i, i, i, i});
  run_service_class_step(&conn_, classes({big_class}), 1);
  const std::string head = "INSERT INTO vorn_service_class_goals (clusterid, name, goal_seq, goalType, goal_window, "
                           "status, min_config, goal_config, actual, optimum, present) VALUES  (";
  const std::string tail = " ON DUPLICATE KEY UPDATE goal_window=VALUES(goal_window), min_config=VALUES(min_config), "
                           "goal_config=VALUES(goal_config), actual=VALUES(actual), optimum=VALUES(optimum), present=1";
  int sent = 0;
  for (const std::string &s : g_statements) {
    if (s.rfind("INSERT INTO vorn_service_class_goals", 0) != 0) continue;
    ++sent;
    EXPECT_EQ(s.rfind(head, 0), 0u);
    ASSERT_GE(s.size(), tail.size());
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
    EXPECT_LT(s.size(), 81920u);
    // Flushed before passing the threshold: without its last row and the
    // tail the statement held fewer than 49152 characters.
    size_t last_row = s.rfind(",('");
    ASSERT_NE(last_row, std::string::npos);
    EXPECT_LT(last_row, 49152u);
  }
  EXPECT_GE(sent, 2);
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_service_class_goals WHERE name='big'"), "600");
  EXPECT_EQ(check_.scalar("SELECT COUNT(DISTINCT goal_seq) FROM vorn_service_class_goals"), "600");
  EXPECT_NE(log().find("TESSARD: There were '600' records refreshed in the database this pass\n"), std::string::npos);
}

// The rows of a child table gather across parents: a few hundred pools and
// classes need one statement per table, not one per parent, and each
// function still logs its own record count.
TEST_F(RefreshTest, ChildRowsOfManyParentsShareStatements) {
  std::vector<PoolSpec> pool_specs;
  for (int i = 0; i < 300; ++i)
    pool_specs.push_back({"pool" + std::to_string(i), 1 + i % 2, "r", "", 1, 1, 1, 0, 0, 1, 1, 1, 1,
                          {{"ca", 1, 1, 1, 1, 1}, {"cb", 2, 2, 2, 2, 2}}, {"h0", "h1", "h2"}, {"q0", "q1"}});
  std::vector<ClassSpec> class_specs;
  for (int i = 0; i < 200; ++i) {
    class_specs.push_back({"class" + std::to_string(i), 1.0f, {{"w", 0, 1, 0, 0, 0, 0}, {"v", 1, 2, 0, 0, 0, 0}},
                           "u1 u2", "", "", 0.0f, false, "", "", 0, "", 0});
    // Every tenth class is a guarantee class with access-control rows.
    if (i % 10 == 0) {
      class_specs.back().goals = {{"", 3, 1, 0, 0, 0, 0}};
      class_specs.back().access_control = "[QUEUES a b]";
    }
  }
  run_pool_step(&conn_, pools(pool_specs), static_cast<int>(pool_specs.size()));
  run_service_class_step(&conn_, classes(class_specs), static_cast<int>(class_specs.size()));

  struct Want {
    const char *table;
    const char *rows;
  } wants[] = {
      {"vorn_guarantee_pool", "300"},          {"vorn_guarantee_pool_hosts", "900"},
      {"vorn_guarantee_pool_distribution", "600"}, {"vorn_guarantee_pool_loan_queues", "600"},
      {"vorn_service_class", "200"},           {"vorn_service_class_goals", "380"},
      {"vorn_service_class_groups", "360"},    {"vorn_service_class_access_control", "40"},
  };
  for (const Want &w : wants) {
    SCOPED_TRACE(w.table);
    EXPECT_EQ(statements_starting(std::string("INSERT INTO ") + w.table + " ("), 1);
    EXPECT_EQ(check_.scalar(std::string("SELECT COUNT(*) FROM ") + w.table + " WHERE present=1"), w.rows);
  }
  // One count line per call: 300 pools × 3 child functions + the pool list,
  // 200 classes × 2 (goals, then groups or access control) + the class list.
  const std::string text = log();
  size_t lines = 0;
  for (size_t at = text.find("records refreshed"); at != std::string::npos; at = text.find("records refreshed", at + 1))
    ++lines;
  EXPECT_EQ(lines, 300u * 3 + 1 + 200u * 2 + 1);
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text.substr(0, 2000);
}

// Grouped statements still honour the flush size, and a statement of rows
// from several parents that the server refuses for one row's values is sent
// again row by row: the refused row is logged under its own parent's name,
// every other parent's rows are stored.
TEST_F(RefreshTest, GroupedStatementsFlushAndFallBackRowByRow) {
  std::vector<PoolSpec> pool_specs;
  for (int i = 0; i < 400; ++i) {
    PoolSpec p{"pool" + std::to_string(i), 2, "r", "", 1, 1, 0, 0, 0, 1, 1, 1, 1, {}, {}, {}};
    for (int h = 0; h < 10; ++h) p.hosts.push_back("host" + std::to_string(h) + "." + std::string(40, 'd'));
    pool_specs.push_back(p);
  }
  pool_specs[123].hosts[4] = std::string(300, 'x');  // longer than the host column
  run_pool_step(&conn_, pools(pool_specs), static_cast<int>(pool_specs.size()));

  const std::string head = "INSERT INTO vorn_guarantee_pool_hosts (clusterid, name, host, present) VALUES  (";
  const std::string long_host = "'" + pool_specs[123].hosts[4] + "'";
  int grouped = 0, single = 0;
  size_t refused_statement_rows = 0;
  for (const std::string &st : g_statements) {
    if (st.rfind(head, 0) != 0) continue;
    if (st.find(",('") == std::string::npos) {
      ++single;
      continue;
    }
    ++grouped;
    EXPECT_LT(st.rfind(",('"), 49152u);
    if (st.find(long_host) == std::string::npos) continue;
    for (size_t at = st.find("('51', "); at != std::string::npos; at = st.find("('51', ", at + 1))
      ++refused_statement_rows;
  }
  EXPECT_GE(grouped, 2);
  // The statement with the long host failed as a whole; each of its rows,
  // from several pools, went again on its own.
  EXPECT_GT(refused_statement_rows, 10u);
  EXPECT_EQ(static_cast<size_t>(single), refused_statement_rows);
  EXPECT_EQ(refresh_rejected_rows, 1);
  EXPECT_EQ(refresh_failures, 0);
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool_hosts"), "3999");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool_hosts WHERE name='pool123'"), "9");
  const std::string text = log();
  EXPECT_NE(text.find("ERROR: TESSARD: row of vorn_guarantee_pool_hosts for clusterid '51', name 'pool123' not "
                      "stored: "),
            std::string::npos)
      << text.substr(0, 2000);
  EXPECT_EQ(text.find("sweep of the pool tables skipped"), std::string::npos);
}

// Also against a server whose global sql_mode has NO_BACKSLASH_ESCAPES: the
// layer's session drops it, so the escaped texts still mean what they say.
TEST_F(RefreshTest, HostileNamesAreStoredVerbatim) {
  for (bool no_backslash_escapes : {false, true}) {
    SCOPED_TRACE(no_backslash_escapes ? "NO_BACKSLASH_ESCAPES" : "default sql_mode");
    std::optional<testdb::ScopedNoBackslashEscapes> mode;
    if (no_backslash_escapes) mode.emplace();
    dbodbc_close(&conn_);
    db_connect(&conn_);
    for (const char *t : kTables) check_.exec(std::string("DELETE FROM ") + t);
    check_.exec("DELETE FROM settings");
    const std::string evil = "'); DELETE FROM settings; --";
    check_.exec("INSERT INTO settings VALUES ('keep', 'me')");
    PoolSpec pool{"p" + evil, 1, "r'x", "select['a']\\", 1, 1, 1, 1, 0, 1, 1, 1, 1,
                  {{"c\\" + evil, 1, 1, 1, 1, 1}}, {"h'" + evil}, {"q\"" + evil}};
    ClassSpec plain{"c" + evil, 1.0f, {{"w'" + evil, 0, 1, 0, 0, 0, 0}}, "g'1 g\\2", "d" + evil, "a" + evil, 1.0f,
                    true, "k" + evil, "rr" + evil, 1, "", 0};
    ClassSpec guar{"g" + evil, 1.0f, {{"", 3, 1, 0, 0, 0, 0}}, "", "", "", 1.0f, false, "", "", 0,
                   "[USERS m'1 m\\2]", 0};
    long_hostname_flag = 1;
    run_pool_step(&conn_, pools({pool}), 1);
    run_service_class_step(&conn_, classes({plain, guar}), 2);
    EXPECT_EQ(rows("SELECT * FROM settings"), (std::vector<std::string>{"keep|me"}));
    EXPECT_EQ(table("name, rsrcName, res_select", "vorn_guarantee_pool", "name"),
              (std::vector<std::string>{"p" + evil + "|r'x|select['a']\\"}));
    EXPECT_EQ(table("consumer", "vorn_guarantee_pool_distribution", "consumer"),
              (std::vector<std::string>{"c\\" + evil}));
    EXPECT_EQ(table("host", "vorn_guarantee_pool_hosts", "host"), (std::vector<std::string>{"h'" + evil}));
    EXPECT_EQ(table("queue", "vorn_guarantee_pool_loan_queues", "queue"), (std::vector<std::string>{"q\"" + evil}));
    EXPECT_EQ(table("name, description, control_action, consumer, orn_res_req", "vorn_service_class", "name"),
              (std::vector<std::string>{"c" + evil + "|d" + evil + "|a" + evil + "|k" + evil + "|rr" + evil,
                                        "g" + evil + "||||"}));
    EXPECT_EQ(table("goal_window", "vorn_service_class_goals", "goal_window"),
              (std::vector<std::string>{"", "w'" + evil}));
    EXPECT_EQ(table("user_or_group", "vorn_service_class_groups", "user_or_group"),
              (std::vector<std::string>{"g'1", "g\\2"}));
    EXPECT_EQ(table("acl_member", "vorn_service_class_access_control", "acl_member"),
              (std::vector<std::string>{"m'1", "m\\2"}));
    EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
  }
}

TEST_F(RefreshTest, SecondPassSweepsStaleRowsOfThisClusterOnly) {
  // Another cluster's rows must survive both passes.
  for (const char *t : kTables) {
    std::string sql = std::string("INSERT INTO ") + t + " SET clusterid=" + std::to_string(kOtherCluster) +
                      ", name='foreign', present=0";
    if (std::strstr(t, "hosts")) sql += ", host='x'";
    if (std::strstr(t, "distribution")) sql += ", consumer='x'";
    if (std::strstr(t, "loan")) sql += ", queue='x'";
    if (std::strstr(t, "goals")) sql += ", goal_seq=0";
    if (std::strstr(t, "groups")) sql += ", user_or_group='x'";
    if (std::strstr(t, "access")) sql += ", acl_type=1, acl_member='x'";
    check_.exec(sql);
  }
  std::vector<PoolSpec> first = representative_pools();
  std::vector<ClassSpec> first_classes = representative_classes();
  run_pool_step(&conn_, pools(first), static_cast<int>(first.size()));
  run_service_class_step(&conn_, classes(first_classes), static_cast<int>(first_classes.size()));

  // Second pass: the slot pool loses a host, a consumer and a queue; the
  // resource pool stays; everything else is gone. The mixed class keeps one
  // group and one goal.
  std::vector<PoolSpec> second = {first[0], first[2]};
  second[0].hosts = {"h2"};
  second[0].consumers = {first[0].consumers[0]};
  second[0].queues = {"short"};
  ClassSpec mixed = first_classes[1];
  mixed.goals.resize(1);
  mixed.user_groups = "g2";
  run_pool_step(&conn_, pools(second), 2);
  run_service_class_step(&conn_, classes({mixed}), 1);

  EXPECT_EQ(table("name", "vorn_guarantee_pool", "name"), (std::vector<std::string>{"respool", "slotpool"}));
  EXPECT_EQ(table("name, host", "vorn_guarantee_pool_hosts", "host"), (std::vector<std::string>{"slotpool|h2"}));
  EXPECT_EQ(table("consumer", "vorn_guarantee_pool_distribution", "consumer"),
            (std::vector<std::string>{"team_a"}));
  EXPECT_EQ(table("queue", "vorn_guarantee_pool_loan_queues", "queue"), (std::vector<std::string>{"short"}));
  EXPECT_EQ(table("name", "vorn_service_class", "name"), (std::vector<std::string>{"mixed"}));
  EXPECT_EQ(table("name, goal_seq", "vorn_service_class_goals", "goal_seq"), (std::vector<std::string>{"mixed|0"}));
  EXPECT_EQ(table("user_or_group", "vorn_service_class_groups", "user_or_group"), (std::vector<std::string>{"g2"}));
  EXPECT_TRUE(table("acl_member", "vorn_service_class_access_control", "acl_member").empty());
  for (const char *t : kTables)
    EXPECT_EQ(table("name, present", t, "name", kOtherCluster), (std::vector<std::string>{"foreign|0"})) << t;

  // A cluster that reports nothing loses all its rows.
  run_pool_step(&conn_, nullptr, 0);
  run_service_class_step(&conn_, nullptr, 0);
  for (const char *t : kTables) {
    EXPECT_TRUE(table("name", t, "name").empty()) << t;
    EXPECT_EQ(table("name", t, "name", kOtherCluster).size(), 1u) << t;
  }
}

// A step with nothing to refresh sends exactly its four marks and its four
// sweeps, in this order, for the configured cluster.
TEST_F(RefreshTest, StepsMarkAndSweepTheirTablesInOrder) {
  collector_config.clusterid = 7;
  const auto statements = [](const char *const (&tables)[4]) {
    std::vector<std::string> want;
    for (const char *t : tables) want.push_back(std::string("UPDATE ") + t + " SET present='0' WHERE clusterid = '7';");
    for (const char *t : tables)
      want.push_back(std::string("DELETE FROM ") + t + " WHERE present='0' AND clusterid = '7';");
    return want;
  };
  const char *const pool_tables[4] = {"vorn_guarantee_pool", "vorn_guarantee_pool_hosts",
                                      "vorn_guarantee_pool_distribution", "vorn_guarantee_pool_loan_queues"};
  const char *const class_tables[4] = {"vorn_service_class", "vorn_service_class_goals",
                                       "vorn_service_class_access_control", "vorn_service_class_groups"};
  struct Case {
    const char *name;
    void (*run)(db_conn *);
    std::vector<std::string> want;
  } cases[] = {
      {"pools", [](db_conn *c) { run_pool_step(c, nullptr, 0); }, statements(pool_tables)},
      {"service classes", [](db_conn *c) { run_service_class_step(c, nullptr, 0); }, statements(class_tables)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_statements.clear();
    c.run(&conn_);
    EXPECT_EQ(g_statements, c.want);
  }
}

TEST_F(RefreshTest, FailedStatementSkipsTheSweepOfItsStep) {
  struct Case {
    const char *name;
    const char *fail_prefix;
    bool pools_swept, classes_swept;
    const char *message;
  } cases[] = {
      {"pool host insert fails", "INSERT INTO vorn_guarantee_pool_hosts", false, true,
       "sweep of the pool tables skipped"},
      {"class goal insert fails", "INSERT INTO vorn_service_class_goals", true, false,
       "sweep of the service class tables skipped"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *t : kTables) check_.exec(std::string("DELETE FROM ") + t);
    std::vector<PoolSpec> first = representative_pools();
    std::vector<ClassSpec> first_classes = representative_classes();
    run_pool_step(&conn_, pools(first), static_cast<int>(first.size()));
    run_service_class_step(&conn_, classes(first_classes), static_cast<int>(first_classes.size()));
    const std::string pools_before = testdb::Conn().scalar("SELECT COUNT(*) FROM vorn_guarantee_pool_hosts");
    const std::string goals_before = testdb::Conn().scalar("SELECT COUNT(*) FROM vorn_service_class_goals");

    // Second pass with fewer records and one failed statement.
    std::string before = log();
    g_fail_prefix = c.fail_prefix;
    g_fail_nth = 1;
    g_fail_seen = 0;
    std::vector<PoolSpec> second = {first[0]};
    std::vector<ClassSpec> second_classes = {first_classes[0]};
    run_pool_step(&conn_, pools(second), 1);
    run_service_class_step(&conn_, classes(second_classes), 1);
    g_fail_prefix.clear();
    std::string added = log().substr(before.size());

    EXPECT_NE(added.find("ERROR: A database insert failed! Error:'1064'"), std::string::npos) << added;
    EXPECT_NE(added.find(c.message), std::string::npos) << added;
    // The skipped step keeps every row, marked absent; the other one swept.
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool"), c.pools_swept ? "1" : "5");
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_service_class"), c.classes_swept ? "1" : "5");
    if (!c.pools_swept) {
      EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool_hosts"), pools_before);
      EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool WHERE present=0"), "4");
    }
    if (!c.classes_swept) {
      EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_service_class_goals"), goals_before);
      EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_service_class WHERE present=0"), "4");
    }

    // The next complete run settles the tables.
    run_pool_step(&conn_, pools(second), 1);
    run_service_class_step(&conn_, classes(second_classes), 1);
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool"), "1");
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_service_class"), "1");
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool_hosts WHERE present=0"), "0");
  }
}

// A statement refused for its values is sent again one row at a time: rows
// the server takes are stored, and with nothing else wrong the step sweeps.
TEST_F(RefreshTest, DataFailureOfAStatementResendsItsRowsOneByOne) {
  std::vector<PoolSpec> specs = representative_pools();
  g_fail_prefix = "INSERT INTO vorn_guarantee_pool (";
  g_fail_nth = 1;
  g_fail_sqlstate = "22001";
  g_fail_native = 1406;
  check_.exec("INSERT INTO vorn_guarantee_pool (clusterid, name, present) VALUES (51, 'stale', 1)");
  run_pool_step(&conn_, pools(specs), static_cast<int>(specs.size()));
  EXPECT_EQ(refresh_failures, 0);
  EXPECT_EQ(refresh_rejected_rows, 0);
  // The batched statement failed; then one statement per pool, in order.
  std::vector<std::string> pool_statements;
  for (const std::string &st : g_statements)
    if (st.find("INSERT INTO vorn_guarantee_pool (") != std::string::npos) pool_statements.push_back(st);
  ASSERT_EQ(pool_statements.size(), 1 + specs.size());
  EXPECT_EQ(pool_statements[0].rfind("failed: ", 0), 0u);
  for (size_t i = 0; i < specs.size(); ++i) {
    const std::string &single = pool_statements[1 + i];
    EXPECT_NE(single.find("VALUES  ('51', '" + specs[i].name + "', "), std::string::npos) << single;
    EXPECT_EQ(single.find(",('"), std::string::npos) << single;
  }
  EXPECT_EQ(table("name", "vorn_guarantee_pool", "name"),
            (std::vector<std::string>{"hostpool", "oddpool", "pkgpool", "respool", "slotpool"}));
  EXPECT_EQ(log().find("sweep of the pool tables skipped"), std::string::npos) << log();
}

// Values the server refuses (here longer than the user's columns, among
// them a row longer than any fixed row buffer) lose only their own rows:
// each is logged with its table and key, the others are stored and the
// sweep still removes what the cluster no longer reports.
TEST_F(RefreshTest, RefusedRowsAreLoggedAndTheOthersStored) {
  std::vector<PoolSpec> first = representative_pools();
  run_pool_step(&conn_, pools(first), static_cast<int>(first.size()));
  const std::string long_pool(300, 'p');
  const std::string long_host(20000, 'h');
  std::vector<PoolSpec> second = {first[0], first[1]};
  second[0].hosts.push_back(long_host);
  second.push_back({long_pool, 3, "r", "", 0, 0, 0, 0, 0, 1, 1, 1, 1, {}, {}, {}});
  ClassSpec long_class{std::string(256, 'c'), 1.0f, {}, "", "", "", 0.0f, false, "", "", 0, "", 0};
  std::vector<ClassSpec> classes_in = representative_classes();
  classes_in.insert(classes_in.begin() + 1, long_class);

  const std::string before = log();
  run_pool_step(&conn_, pools(second), static_cast<int>(second.size()));
  EXPECT_EQ(refresh_failures, 0);
  EXPECT_EQ(refresh_rejected_rows, 2);
  run_service_class_step(&conn_, classes(classes_in), static_cast<int>(classes_in.size()));
  EXPECT_EQ(refresh_failures, 0);
  EXPECT_EQ(refresh_rejected_rows, 1);
  const std::string added = log().substr(before.size());

  struct Want {
    const char *table;
    std::string key, column;
  } wants[] = {
      {"vorn_guarantee_pool_hosts", "slotpool", "host"},
      {"vorn_guarantee_pool", long_pool, "name"},
      {"vorn_service_class", long_class.name, "name"},
  };
  for (const Want &w : wants) {
    SCOPED_TRACE(w.table);
    const std::string line = std::string("ERROR: TESSARD: row of ") + w.table + " for clusterid '51', name '" +
                             w.key + "' not stored: ";
    const size_t at = added.find(line);
    ASSERT_NE(at, std::string::npos) << added.substr(0, 2000);
    const std::string reason = added.substr(at + line.size(), added.find('\n', at) - at - line.size());
    EXPECT_NE(reason.find("Data too long for column '" + w.column + "' at row 1"), std::string::npos) << reason;
  }
  EXPECT_NE(added.find("WARNING: TESSARD: 2 row(s) of the guaranteed resource pool refresh were refused by the "
                       "database and not stored"),
            std::string::npos);
  EXPECT_NE(added.find("WARNING: TESSARD: 1 row(s) of the service class refresh were refused by the database and "
                       "not stored"),
            std::string::npos);
  EXPECT_EQ(added.find("skipped"), std::string::npos) << added.substr(0, 2000);
  // Stored: everything but the refused rows; swept: the pools not reported.
  EXPECT_EQ(table("name", "vorn_guarantee_pool", "name"), (std::vector<std::string>{"hostpool", "slotpool"}));
  EXPECT_EQ(table("host", "vorn_guarantee_pool_hosts", "host"), (std::vector<std::string>{"h1.example.com", "h2"}));
  EXPECT_EQ(table("name", "vorn_service_class", "name"),
            (std::vector<std::string>{"every", "gold", "longgroup", "mixed", "other"}));
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_service_class_goals"), "9");
}

// Free texts keep at most 1023 bytes, cut before a character that would not
// fit whole; bytes that start no UTF-8 character become "?". The server
// (utf8mb4, strict mode) would refuse half a character or a stray byte.
TEST_F(RefreshTest, FreeTextsAreCutOnCharacterBoundaries) {
  const std::string a1020(1020, 'a'), a1021(1021, 'a'), a1022(1022, 'a');
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text, want;
  } cases[] = {
      {a1022 + e_acute, a1022},
      {a1021 + e_acute, a1021 + e_acute},
      {a1020 + euro + "b", a1020 + euro},
      {a1021 + euro, a1021},
      {a1020 + smile, a1020},
      {"ab\xFF\xFE" "cd", "ab??cd"},
      {"x\xC3", "x?"},
      {"\xC0\xAF/", "?" "?/"},
      {"\xED\xA0\x80!", "?" "?" "?!"},
      {a1022 + "\xFF\xFF", a1022 + "?"},
  };
  auto hex = [](const std::string &v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  std::vector<ClassSpec> specs;
  std::vector<PoolSpec> pool_specs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "c" + std::to_string(i);
    specs.push_back({name, 1.0f, {}, "", cases[i].text, cases[i].text, 0.0f, true, cases[i].text, cases[i].text, 0,
                     "", 0});
    pool_specs.push_back({"p" + std::to_string(i), 3, "r", cases[i].text, 0, 0, 0, 0, 0, 1, 1, 1, 1, {}, {}, {}});
  }
  run_pool_step(&conn_, pools(pool_specs), static_cast<int>(pool_specs.size()));
  run_service_class_step(&conn_, classes(specs), static_cast<int>(specs.size()));
  EXPECT_EQ(log().find("ERROR"), std::string::npos) << log().substr(0, 2000);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::string h = hex(cases[i].want);
    EXPECT_EQ(table("HEX(description), HEX(control_action), HEX(consumer), HEX(orn_res_req)", "vorn_service_class",
                    "name")[i],
              h + "|" + h + "|" + h + "|" + h);
    EXPECT_EQ(table("HEX(res_select)", "vorn_guarantee_pool", "name")[i], h);
  }
}

TEST_F(RefreshTest, ReadOnlyWritesNothing) {
  std::vector<PoolSpec> p = representative_pools();
  std::vector<ClassSpec> c = representative_classes();
  run_pool_step(&conn_, pools(p), static_cast<int>(p.size()));
  auto sums = [&] {
    std::string s;
    for (const char *t : kTables) {
      auto r = check_.query(std::string("CHECKSUM TABLE ") + t);
      s += r.empty() ? "?" : r[0][1].value_or("null");
      s += ";";
    }
    return s;
  };
  std::string sums_before = sums();
  collector_config.readonly = 1;
  run_pool_step(&conn_, pools({p[1]}), 1);
  run_service_class_step(&conn_, classes(c), static_cast<int>(c.size()));
  EXPECT_EQ(sums(), sums_before);
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool"), "5");
}

TEST_F(RefreshTest, StdoutFlagPrintsHeadersAndNoCounts) {
  collector_config.stdout_flag = 1;
  std::vector<PoolSpec> p = representative_pools();
  std::vector<ClassSpec> c = representative_classes();
  testing::internal::CaptureStdout();
  run_pool_step(&conn_, pools(p), static_cast<int>(p.size()));
  run_service_class_step(&conn_, classes(c), static_cast<int>(c.size()));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\"ResPoolName\",\"poolType\",\"RSrcName\",\"Loan_Duration\",\"Policies\",\"Status\",\"Total\",\"Free\","
            "\"Guar_Config\",\"Guar_Used\"\n"
            "\"SLAName\",\"Consumer\",\"Priority\",\"Control_Action\",\"Auto_Attach\",\"ORN_res_req\","
            "\"Max_host_idle_time\"\n");
  EXPECT_EQ(log().find("records refreshed"), std::string::npos);
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_service_class"), "5");
}

// Faults in the middle of a refresh. Each case runs the second pass of a
// cluster (the first one filled the tables; the second changes, drops and
// adds rows) twice: once undisturbed, for the statements and the rows it
// must produce, and once with the fault. The faulty pass must end with the
// same rows, and the server must have executed each of its statements
// exactly once, in the same order.
class RefreshFaultTest : public RefreshTest {
 protected:
  void SetUp() override {
    RefreshTest::SetUp();
    vorn_seams env = *vorn_env();
    env.sleep_ms = fault_sleep;
    vorn_set_env(&env);
    g_sleeps.clear();
    g_server_down = false;
    g_on_retry_sleep = nullptr;
    for (int i = 0; i < 240; ++i) {
      PoolSpec p{"pool" + std::to_string(i), 1 + i % 2, "r", "select[mem>" + std::to_string(i) + "]", 1, 1, 1, 0,
                 i % 2, 10, 5, 8, 2, {{"ca", 1, 1, 1, 1, 1}, {"cb", 2, 2, 2, 2, 2}}, {}, {"q0", "q1"}};
      for (int h = 0; h < 8; ++h) p.hosts.push_back("host" + std::to_string(h) + ".rack" + std::to_string(i) +
                                                    ".cluster.example.com");
      first_pools_.push_back(p);
    }
    for (int i = 0; i < 120; ++i)
      first_classes_.push_back({"class" + std::to_string(i), 2.0f, {{"w", 0, 1, 0, 1, 2, 3}, {"v", 1, 2, 4, 5, 6, 7}},
                                "u1 u2 g3", "class " + std::to_string(i), "", 1.0f, false, "", "", 0, "", 0});
    // The second pass: every third pool gone, the others with new numbers
    // and one host fewer, a few new pools; classes likewise.
    for (size_t i = 0; i < first_pools_.size(); ++i) {
      if (i % 3 == 0) continue;
      PoolSpec p = first_pools_[i];
      p.free = 1;
      p.hosts.pop_back();
      second_pools_.push_back(p);
    }
    for (int i = 0; i < 20; ++i)
      second_pools_.push_back({"newpool" + std::to_string(i), 2, "r", "", 1, 1, 0, 0, 0, 1, 1, 1, 1, {}, {"nh"}, {}});
    for (size_t i = 0; i < first_classes_.size(); ++i) {
      if (i % 4 == 0) continue;
      ClassSpec c = first_classes_[i];
      c.goals[1].actual = 99;
      c.user_groups = "u1 g4";
      second_classes_.push_back(c);
    }
  }
  void TearDown() override {
    if (peer_.joinable()) peer_.join();
    other_.reset();
    RefreshTest::TearDown();
  }

  void clear_tables() {
    testdb::Conn fresh;
    for (const char *t : kTables) fresh.exec(std::string("DELETE FROM ") + t);
  }
  void first_pass() {
    run_pool_step(&conn_, pools(first_pools_), static_cast<int>(first_pools_.size()));
    run_service_class_step(&conn_, classes(first_classes_), static_cast<int>(first_classes_.size()));
  }
  void second_pass() {
    g_executed.clear();
    run_pool_step(&conn_, pools(second_pools_), static_cast<int>(second_pools_.size()));
    run_service_class_step(&conn_, classes(second_classes_), static_cast<int>(second_classes_.size()));
  }
  // The statements of the refresh the server executed (the session set-up
  // of a new connection and the liveness probe left out).
  static std::vector<std::string> refresh_statements() {
    std::vector<std::string> out;
    for (const std::string &st : g_executed)
      if (st.rfind("INSERT", 0) == 0 || st.rfind("UPDATE", 0) == 0 || st.rfind("DELETE", 0) == 0)
        out.push_back(st);
    return out;
  }
  // Every row of the eight tables, "table|col|col|...", sorted. Read over a
  // new connection: a restart may have closed the fixture's.
  static std::vector<std::string> snapshot() {
    testdb::Conn fresh;
    std::vector<std::string> out;
    for (const char *t : kTables)
      for (const auto &r : fresh.query(std::string("SELECT * FROM ") + t)) {
        std::string line = t;
        for (const auto &cell : r) line += "|" + cell.value_or("NULL");
        out.push_back(line);
      }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The undisturbed second pass: its statements and the rows it leaves.
  void clean_run() {
    clear_tables();
    first_pass();
    second_pass();
    want_statements_ = refresh_statements();
    want_rows_ = snapshot();
    ASSERT_GT(want_rows_.size(), 2000u);
    clear_tables();
    first_pass();
  }
  // The second pass with hook run right before the nth statement starting
  // with prefix; then the checks every case shares.
  void faulty_run(const std::string &prefix, int nth, std::function<void()> hook) {
    const std::string before = log();
    g_hook_prefix = prefix;
    g_hook_nth = nth;
    g_hook_seen = 0;
    g_before_hook = std::move(hook);
    second_pass();
    EXPECT_FALSE(g_before_hook) << "the fault was never injected";
    added_log_ = log().substr(before.size());
    EXPECT_EQ(refresh_failures, 0) << added_log_.substr(0, 3000);
    const std::vector<std::string> got = refresh_statements();
    EXPECT_EQ(got.size(), want_statements_.size());
    EXPECT_TRUE(got == want_statements_) << "statements differ from the undisturbed pass";
    EXPECT_TRUE(snapshot() == want_rows_) << "rows differ from the undisturbed pass";
  }

  static void fault_sleep(unsigned ms) {
    g_sleeps.push_back(ms);
    // The reconnect loop's five-second pause: bring the server back instead.
    if (ms >= 1000) {
      if (g_server_down.exchange(false)) {
        EXPECT_EQ(testdb::run_db_script("start"), 0);
      }
      return;
    }
    if (g_on_retry_sleep) {
      auto act = std::move(g_on_retry_sleep);
      g_on_retry_sleep = nullptr;
      act();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  static inline std::vector<unsigned> g_sleeps;
  static inline std::atomic<bool> g_server_down{false};
  static inline std::function<void()> g_on_retry_sleep;

  std::vector<PoolSpec> first_pools_, second_pools_;
  std::vector<ClassSpec> first_classes_, second_classes_;
  std::vector<std::string> want_statements_, want_rows_;
  std::string added_log_;
  std::unique_ptr<testdb::Conn> other_;
  std::thread peer_;
};

// The server stops (by its pid) right before a statement of the pass and
// comes back during the reconnect loop's first pause.
TEST_F(RefreshFaultTest, ServerRestartInTheMiddleOfARefresh) {
  struct Case {
    const char *where;
    const char *prefix;
    int nth;
  } cases[] = {
      {"a mark", "UPDATE vorn_guarantee_pool_distribution", 1},
      {"the second host statement of the pool step", "INSERT INTO vorn_guarantee_pool_hosts", 2},
      {"the first goal statement", "INSERT INTO vorn_service_class_goals", 1},
      {"a sweep", "DELETE FROM vorn_service_class_groups", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.where);
    clean_run();
    g_sleeps.clear();
    faulty_run(c.prefix, c.nth, [] {
      ASSERT_EQ(testdb::run_db_script("stop"), 0);
      g_server_down = true;
    });
    EXPECT_FALSE(g_server_down) << "the layer never waited for the server";
    EXPECT_EQ(std::count(g_sleeps.begin(), g_sleeps.end(), 5000u), 1);
    size_t reconnects = 0;
    for (size_t at = added_log_.find("ODBC: reconnected to ODBC DSN 'kolva'"); at != std::string::npos;
         at = added_log_.find("ODBC: reconnected", at + 1))
      ++reconnects;
    EXPECT_EQ(reconnects, 1u) << added_log_.substr(0, 3000);
  }
}

// Another session holds a row the pass must update: first until the
// statement's lock wait times out (retried after the 50 ms pause, when the
// other session has committed), then so that the two sessions deadlock and
// the server rolls our statement back (retried likewise).
TEST_F(RefreshFaultTest, LockWaitAndDeadlockInTheMiddleOfARefresh) {
  testdb::Conn root(true);
  root.exec("CREATE TABLE IF NOT EXISTS " + testdb::server().name + ".fault_weight (id INT PRIMARY KEY) ENGINE=InnoDB");
  const std::string lock_row = "FROM vorn_guarantee_pool WHERE clusterid=51 AND name='pool4'";
  {
    SCOPED_TRACE("lock wait time-out");
    // The layer's session waits one second for a row lock.
    ASSERT_EQ(db_insert(&conn_, "SET SESSION innodb_lock_wait_timeout=1"), 1);
    clean_run();
    g_sleeps.clear();
    other_ = std::make_unique<testdb::Conn>();
    faulty_run("INSERT INTO vorn_guarantee_pool (", 1, [&] {
      other_->exec("SET autocommit=0");
      other_->query("SELECT name " + lock_row + " FOR UPDATE");
      g_on_retry_sleep = [&] { other_->exec("COMMIT"); };
    });
    EXPECT_EQ(g_on_retry_sleep, nullptr) << "the lock wait was never retried";
    EXPECT_EQ(g_sleeps, std::vector<unsigned>{50u});
    EXPECT_EQ(added_log_.find("Retry to connect"), std::string::npos);
    other_.reset();
  }
  {
    SCOPED_TRACE("deadlock");
    dbodbc_close(&conn_);
    db_connect(&conn_);
    testdb::Conn(true).exec("DELETE FROM " + testdb::server().name + ".fault_weight");
    testdb::Conn(true).exec("INSERT INTO " + testdb::server().name + ".fault_weight SELECT seq FROM seq_1_to_2000");
    clean_run();
    g_sleeps.clear();
    other_ = std::make_unique<testdb::Conn>();
    std::atomic<bool> other_done{false};
    faulty_run("INSERT INTO vorn_guarantee_pool (", 1, [&] {
      // The other session has changed many rows, so the server picks our
      // statement as the victim once each waits for the other.
      other_->exec("SET autocommit=0");
      other_->exec("UPDATE fault_weight SET id = id + 10000");
      other_->query("SELECT name " + lock_row + " LOCK IN SHARE MODE");
      peer_ = std::thread([&, lock_row] {
        testdb::Conn watch;
        for (int i = 0; i < 2000; ++i) {
          if (watch.scalar("SELECT COUNT(*) FROM information_schema.innodb_trx WHERE trx_state='LOCK WAIT'") != "0")
            break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        other_->exec("UPDATE vorn_guarantee_pool SET free = free + 0 WHERE clusterid=51 AND name='pool4'");
        other_->exec("COMMIT");
        other_done = true;
      });
    });
    peer_.join();
    EXPECT_TRUE(other_done);
    ASSERT_FALSE(g_sleeps.empty()) << "no deadlock happened";
    for (unsigned ms : g_sleeps) EXPECT_EQ(ms, 50u);
    EXPECT_EQ(added_log_.find("Retry to connect"), std::string::npos);
  }
  root.exec("DROP TABLE " + testdb::server().name + ".fault_weight");
}

// Names from the cluster that try to end the literal, names longer than
// their columns and names that are not UTF-8: the quoting ones are stored
// as they are, the others are refused by the server one row at a time and
// logged; every other row of the step is stored, and the server ran
// nothing but the refresh's own statements.
TEST_F(RefreshTest, HostileNamesFromTheClusterTouchNothingElse) {
  check_.exec("INSERT INTO settings VALUES ('keep', 'me')");
  struct Case {
    const char *what;
    std::string name;
    bool stored;
  } cases[] = {
      {"quote and statement", "x'; DROP TABLE vorn_guarantee_pool; --", true},
      {"backslash before the quote", "y\\'; DELETE FROM settings; #", true},
      {"double quotes and backquotes", "z\"`) OR 1=1 --", true},
      {"ten kilobytes", std::string(10240, 'n'), false},
      {"invalid UTF-8", "bad\xC3\x28\xFF" "name", false},
  };
  std::vector<PoolSpec> pool_specs;
  std::vector<ClassSpec> class_specs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string &n = cases[i].name;
    pool_specs.push_back({"good" + std::to_string(i), 1, "r", "", 1, 1, 1, 0, 0, 1, 1, 1, 1,
                          {{"c", 1, 1, 1, 1, 1}}, {"h" + std::to_string(i)}, {"q"}});
    pool_specs.push_back({n, 1, "r", "", 1, 1, 1, 0, 0, 1, 1, 1, 1, {{n, 1, 1, 1, 1, 1}}, {n}, {n}});
    class_specs.push_back({"goodclass" + std::to_string(i), 1.0f, {{"w", 0, 1, 0, 0, 0, 0}}, "u", "", "", 0.0f,
                           false, "", "", 0, "", 0});
    class_specs.push_back({n, 1.0f, {{n, 0, 1, 0, 0, 0, 0}}, n, "", "", 0.0f, false, "", "", 0, "", 0});
  }
  run_pool_step(&conn_, pools(pool_specs), static_cast<int>(pool_specs.size()));
  run_service_class_step(&conn_, classes(class_specs), static_cast<int>(class_specs.size()));
  const std::string text = log();

  for (const std::string &st : g_statements) {
    const bool own = st.rfind("INSERT INTO vorn_", 0) == 0 || st.rfind("UPDATE vorn_", 0) == 0 ||
                     st.rfind("DELETE FROM vorn_", 0) == 0;
    EXPECT_TRUE(own) << st.substr(0, 200);
  }
  EXPECT_EQ(rows("SELECT * FROM settings"), (std::vector<std::string>{"keep|me"}));
  for (const char *t : kTables) EXPECT_NE(check_.scalar(std::string("SELECT COUNT(*) FROM ") + t), "<none>") << t;

  struct Column {
    const char *table, *column;
  } columns[] = {
      {"vorn_guarantee_pool", "name"},          {"vorn_guarantee_pool_hosts", "host"},
      {"vorn_guarantee_pool_distribution", "consumer"}, {"vorn_guarantee_pool_loan_queues", "queue"},
      {"vorn_service_class", "name"},           {"vorn_service_class_goals", "goal_window"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    for (const Column &c : columns) {
      SCOPED_TRACE(c.table);
      const std::vector<std::string> got = table(c.column, c.table, c.column);
      const bool found = std::find(got.begin(), got.end(), cases[i].name) != got.end();
      EXPECT_EQ(found, cases[i].stored);
    }
  }
  // Every good row is there.
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool WHERE name LIKE 'good%'"), "5");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool_hosts WHERE name LIKE 'good%'"), "5");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool_distribution WHERE name LIKE 'good%'"), "5");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool_loan_queues WHERE name LIKE 'good%'"), "5");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_service_class WHERE name LIKE 'goodclass%'"), "5");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_service_class_goals WHERE name LIKE 'goodclass%'"), "5");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_service_class_groups WHERE name LIKE 'goodclass%'"), "5");
  // Refused rows are logged with their table; nothing failed as a whole.
  EXPECT_NE(text.find("ERROR: TESSARD: row of vorn_guarantee_pool for clusterid '51', name 'bad"), std::string::npos)
      << text.substr(0, 3000);
  EXPECT_NE(text.find("ERROR: TESSARD: row of vorn_service_class_goals for clusterid '51', name 'nnnnnnnnnn"),
            std::string::npos);
  // Group words are split at blanks; the long one is refused like the rest.
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_service_class_groups WHERE user_or_group='DROP'"), "1");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_service_class_groups WHERE CHAR_LENGTH(user_or_group) > 255"),
            "0");
  EXPECT_EQ(text.find("skipped"), std::string::npos) << text.substr(0, 3000);
}

// The health figures of a run: rows collected per table match the rows the
// first pass leaves in each table, and every statement sent is counted, the
// failed one separately.
TEST_F(RefreshTest, MetricsCountRowsPerTableAndStatements) {
  namespace rm = vorn::run_metrics_testing;
  struct Case {
    const char *name;
    const char *fail_prefix;  // null: nothing fails
    const char *want_failed;
  } cases[] = {
      {"every statement done", nullptr, "0"},
      {"one host insert fails", "INSERT INTO vorn_guarantee_pool_hosts", "1"},
  };
  std::map<std::string, std::string> complete;  // rows per table after the complete pass
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *t : kTables) check_.exec(std::string("DELETE FROM ") + t);
    g_statements.clear();
    g_fail_prefix = c.fail_prefix ? c.fail_prefix : "";
    g_fail_nth = 1;
    g_fail_seen = 0;
    rm::Reset();
    std::vector<PoolSpec> p = representative_pools();
    std::vector<ClassSpec> k = representative_classes();
    run_pool_step(&conn_, pools(p), static_cast<int>(p.size()));
    run_service_class_step(&conn_, classes(k), static_cast<int>(k.size()));
    g_fail_prefix.clear();
    // The exec seam records every statement, the failed one included.
    const size_t sent = g_statements.size();

    const std::string path = dir_.file("m.prom");
    ASSERT_EQ(rm::Write(path, kCluster, 0, 10.0, 11.0), 0);
    const std::string text = testdb::read_file(path);
    const std::string cluster = "{cluster=\"" + std::to_string(kCluster) + "\"";
    for (const char *t : kTables) {
      SCOPED_TRACE(t);
      // Rows are counted as collected: a failed statement changes the table,
      // not the count, which stays that of the complete pass.
      if (!c.fail_prefix) complete[t] = check_.scalar(std::string("SELECT COUNT(*) FROM ") + t);
      const std::string &want = complete[t];
      EXPECT_NE(text.find("tessard_records" + cluster + ",table=\"" + t + "\"} " + want + "\n"), std::string::npos)
          << text;
    }
    EXPECT_NE(text.find("tessard_statements" + cluster + "} " + std::to_string(sent) + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("tessard_statements_failed") + cluster + "} " + c.want_failed + "\n"),
              std::string::npos)
        << text;
  }
  rm::Reset();
}

}  // namespace
