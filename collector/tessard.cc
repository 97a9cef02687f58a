// tessard: one collection run for one batch cluster. Reads its settings,
// refuses to run twice for a cluster, asks the master batch daemon for the
// guaranteed resource pools and the service classes and rewrites the vorn_
// tables with a mark-refresh-sweep pass, then records its run time and exits.

#include "collector/tessard.h"
#include "collector/tessard_testing.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/protocol/confenv.h"
#include "base/protocol/errors.h"
#include "batch/init.h"
#include "batch/pool_query.h"
#include "batch/sla_query.h"
#include "collector_runtime/collector_config.h"
#include "collector_runtime/db.h"
#include "collector_runtime/process_registry.h"
#include "collector_runtime/stop_signal.h"
#include "collector_runtime/run_metrics.h"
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

Opt find_option(std::string_view name) {
  for (const OptionName &o : kOptions)
    if (std::strlen(o.name) == name.size() && strncasecmp(o.name, name.data(), name.size()) == 0) return o.opt;
  return Opt::kUnknown;
}

[[noreturn]] void fail_with_help(const char *first_line) {
  std::fputs(first_line, stdout);
  display_help();
  std::fflush(stdout);
  std::exit(255);
}

// The statement texts of one table: the INSERT part up to "VALUES ", the
// ON DUPLICATE KEY UPDATE part, and the message that ends the run when no
// statement buffer can be had.
struct TableSql {
  const char *head;
  const char *tail;
  const char *alloc_message;
};

// Removes this run's registration, then ends the run through die with the
// formatted message.
[[noreturn]] __attribute__((format(printf, 2, 3))) void deregister_and_die(struct db_conn *conn,
                                                                          const char *fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  remove_process_entry(conn, collector_config.clusterid, TESSARD_TASKNAME);
  die("%s", msg);
}

// Multi-row upsert shared by every refresh function. Rows are appended to
// one statement that is sent once it already holds refresh_flush_at
// characters before the next row, and once more at the end. The statement
// buffer starts at kStatementSize and grows for a row that does not fit, so
// no row is ever cut.
//
// When the server refuses a statement for its values (a data failure of the
// database layer), its rows are sent again one statement each: the good
// ones are stored, each refused one is logged with its table and key and
// counted in refresh_rejected_rows. Any other failure counts in
// refresh_failures, which makes the step keep its absent rows.
class BatchedInsert {
 public:
  static constexpr size_t kStatementSize = 81920;

  BatchedInsert(struct db_conn *conn, const TableSql &sql)
      : conn_(conn), head_(sql.head), tail_(sql.tail), alloc_message_(sql.alloc_message),
        head_len_(std::strlen(sql.head)), tail_len_(std::strlen(sql.tail)) {
    // "INSERT INTO <table> (...": the table, for the messages.
    std::string_view h(head_);
    h.remove_prefix(std::min(h.size(), std::strlen("INSERT INTO ")));
    table_ = std::string(h.substr(0, h.find(' ')));
    reserve(kStatementSize);
    restart();
  }
  BatchedInsert(const BatchedInsert &) = delete;
  BatchedInsert &operator=(const BatchedInsert &) = delete;
  ~BatchedInsert() { std::free(buf_); }

  const char *head() const { return head_; }

  // Adds one row; fmt starts with a blank, which becomes a comma unless the
  // row is the first of its statement. key names the row in messages (the
  // name column's value).
  void add(const char *key, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n <= 0) {
      va_end(again);
      return;
    }
    if (len_ >= refresh_flush_at) {
      send();
      restart();
    }
    const size_t row_len = static_cast<size_t>(n);
    reserve(len_ + row_len + tail_len_ + 1);
    std::vsnprintf(buf_ + len_, row_len + 1, fmt, again);
    va_end(again);
    if (!rows_.empty()) buf_[len_] = ',';
    rows_.push_back({len_, row_len, key != nullptr ? key : ""});
    len_ += row_len;
    run_metrics_count_row(table_.c_str());
  }

  // The record-count line of one refresh function.
  static void log_count(int record_count) {
    if (!collector_config.stdout_flag && collector_config.log_level >= 3)
      vorn_log("TESSARD: There were '%i' records refreshed in the database this pass\n", record_count);
  }

  // Sends the rows not sent yet.
  void flush() {
    if (!rows_.empty()) send();
    restart();
  }

 private:
  struct Row {
    size_t offset, length;
    std::string key;
  };

  // Makes room for size bytes; running out of memory ends the run as the
  // first allocation would have.
  void reserve(size_t size) {
    if (size <= cap_) return;
    const size_t cap = std::max(size, 2 * cap_);
    char *grown = static_cast<char *>(std::realloc(buf_, cap));
    if (grown == nullptr) {
      deregister_and_die(conn_, "%s", alloc_message_);
    }
    buf_ = grown;
    cap_ = cap;
  }
  void restart() {
    std::memcpy(buf_, head_, head_len_ + 1);
    len_ = head_len_;
    rows_.clear();
  }
  void send() {
    std::memcpy(buf_ + len_, tail_, tail_len_ + 1);
    if (db_insert(conn_, buf_) != 0) return;
    if (db_last_insert_failure()->kind != DB_FAILURE_DATA) {
      ++refresh_failures;
      return;
    }
    // One row per statement: head, the row with its leading blank, tail.
    std::string single;
    for (const Row &row : rows_) {
      single.assign(head_, head_len_);
      single += ' ';
      single.append(buf_ + row.offset + 1, row.length - 1);
      single.append(tail_, tail_len_);
      if (db_insert(conn_, single.c_str()) != 0) continue;
      const struct db_failure *f = db_last_insert_failure();
      if (f->kind != DB_FAILURE_DATA) {
        ++refresh_failures;
        continue;
      }
      ++refresh_rejected_rows;
      vorn_log("ERROR: TESSARD: row of %s for clusterid '%d', name '%s' not stored: %s", table_.c_str(),
               collector_config.clusterid, PrintableText(row.key.c_str()).c_str(), f->message);
    }
  }

  struct db_conn *conn_;
  const char *head_;
  const char *tail_;
  const char *alloc_message_;
  size_t head_len_, tail_len_;
  std::string table_;
  char *buf_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
  std::vector<Row> rows_;
};

// The statements of one refresh of a collection (all pools, or all service
// classes). A round trip costs far more than a row, so the rows of a child
// table gather across parents into the same statements instead of one
// statement per parent: the pass holds one batched insert per table, the
// child refresh functions add to it, and the pass sends what is left when
// the parent function ends. Rows are the contract; statement boundaries
// are not.
class RefreshPass {
 public:
  // Opens the pass unless one is open already (then this one only joins it).
  explicit RefreshPass(struct db_conn *conn) : conn_(conn) {
    if (open_ == nullptr) open_ = this;
  }
  RefreshPass(const RefreshPass &) = delete;
  RefreshPass &operator=(const RefreshPass &) = delete;
  ~RefreshPass() {
    if (open_ == this) open_ = nullptr;
  }

  // Sends the rows not sent yet, the child tables' before the parent's (the
  // parent table's batch is the first one made).
  void finish() {
    if (open_ != this) return;
    for (auto it = batches_.rbegin(); it != batches_.rend(); ++it) (*it)->flush();
  }

  // The open pass's batch of a table on conn, or null outside a pass.
  static BatchedInsert *batch_of(struct db_conn *conn, const TableSql &sql) {
    if (open_ == nullptr || open_->conn_ != conn) return nullptr;
    for (const auto &b : open_->batches_)
      if (b->head() == sql.head) return b.get();
    open_->batches_.push_back(std::make_unique<BatchedInsert>(conn, sql));
    return open_->batches_.back().get();
  }

 private:
  // The pass of the parent refresh function running now, a local of that
  // function's frame; null between refreshes.
  static RefreshPass *open_;
  struct db_conn *conn_;
  std::vector<std::unique_ptr<BatchedInsert>> batches_;
};
RefreshPass *RefreshPass::open_ = nullptr;

// The rows one refresh function adds to a table: into the open pass's
// statements when its parent opened one, else into statements of its own
// that finish() sends.
class TableRows {
 public:
  TableRows(struct db_conn *conn, const TableSql &sql) : batch_(RefreshPass::batch_of(conn, sql)) {
    if (batch_ == nullptr) {
      own_ = std::make_unique<BatchedInsert>(conn, sql);
      batch_ = own_.get();
    }
  }
  BatchedInsert *operator->() { return batch_; }

  // Logs the function's record count; sends the rows unless a pass will.
  void finish(int record_count) {
    BatchedInsert::log_count(record_count);
    if (own_ != nullptr) own_->flush();
  }

 private:
  BatchedInsert *batch_;
  std::unique_ptr<BatchedInsert> own_;
};

// A text from the cluster made safe for a quoted SQL literal.
std::string escaped(struct db_conn *conn, const char *text) {
  const std::string_view src = text != nullptr ? text : "";
  std::string out(2 * src.size() + 1, '\0');
  long n = dbodbc_real_escape_string(conn, out.data(), src.data(), src.size());
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The free-text columns keep at most this many bytes.
constexpr size_t kTextCut = 1023;

// A free text escaped for its column: valid UTF-8 of at most kTextCut bytes.
std::string escaped_free_text(struct db_conn *conn, const char *text) {
  const std::string cut = utf8_prefix(text != nullptr ? text : "", kTextCut);
  return escaped(conn, cut.c_str());
}

// Splits text into words at any of the separator characters; no empty words.
std::vector<std::string> split_words(std::string_view text, std::string_view separators) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find_first_not_of(separators, i);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    i = end;
  }
  return words;
}

bool is_guarantee_class(const struct serviceClass &sc) {
  return sc.numGoals == 1 && sc.goals != nullptr && sc.goals[0].goalType == SLA_GOAL_GUARANTEE;
}

const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// Statement texts of the eight tables.
constexpr TableSql kGoalSql = {
    "INSERT INTO vorn_service_class_goals (clusterid, name, goal_seq, goalType, goal_window, status, "
    "min_config, goal_config, actual, optimum, present) VALUES ",
    " ON DUPLICATE KEY UPDATE goal_window=VALUES(goal_window), min_config=VALUES(min_config), "
    "goal_config=VALUES(goal_config), actual=VALUES(actual), optimum=VALUES(optimum), present=1",
    "FATAL: Fatal malloc error: tessard:refresh_sla_goallist out_query!\n"};
constexpr TableSql kGroupSql = {
    "INSERT INTO vorn_service_class_groups (clusterid, name, user_or_group, present) VALUES ",
    " ON DUPLICATE KEY UPDATE present=1", "FATAL: Fatal malloc error: tessard:refresh_sla_goallist out_query!\n"};
constexpr TableSql kAclSql = {
    "INSERT INTO vorn_service_class_access_control (clusterid, name, acl_type, acl_member, present) "
    "VALUES ",
    " ON DUPLICATE KEY UPDATE present=1", "FATAL: Fatal malloc error: tessard:refresh_sla_goallist out_query!\n"};
constexpr TableSql kClassSql = {
    "INSERT INTO vorn_service_class (clusterid, name, description, consumer, priority, "
    "control_action, auto_attach, orn_res_req, max_host_idle_time, throughput, present) VALUES ",
    " ON DUPLICATE KEY UPDATE description=VALUES(description), priority=VALUES(priority), "
    "control_action=VALUES(control_action), auto_attach=VALUES(auto_attach), "
    "orn_res_req=VALUES(orn_res_req), max_host_idle_time=VALUES(max_host_idle_time), "
    "throughput=VALUES(throughput), consumer=VALUES(consumer), present=1",
    "FATAL: Fatal malloc error: tessard:refresh_slalist out_query!\n"};
constexpr TableSql kDistributionSql = {
    "INSERT INTO vorn_guarantee_pool_distribution (clusterid, name, consumer, alloc, alloc_type, "
    "guarantee_config, guarantee_used, total_used, present) VALUES ",
    " ON DUPLICATE KEY UPDATE alloc=VALUES(alloc), alloc_type=VALUES(alloc_type), "
    "guarantee_config=VALUES(guarantee_config), guarantee_used=VALUES(guarantee_used), "
    "total_used=VALUES(total_used), present=1",
    "FATAL: Fatal malloc error: tessard:refresh_pooldistris out_query!\n"};
constexpr TableSql kLoanQueueSql = {
    "INSERT INTO vorn_guarantee_pool_loan_queues (clusterid, name, queue, present) VALUES ",
    " ON DUPLICATE KEY UPDATE present=1", "FATAL: Fatal malloc error: tessard:refresh_loanqueues out_query!\n"};
constexpr TableSql kPoolHostSql = {"INSERT INTO vorn_guarantee_pool_hosts (clusterid, name, host, present) VALUES ",
                                   " ON DUPLICATE KEY UPDATE present=1",
                                   "FATAL: Fatal malloc error: tessard:refresh_poolhosts out_query!\n"};
constexpr TableSql kPoolSql = {
    "INSERT INTO vorn_guarantee_pool (clusterid, name , poolType , rsrcName, res_select, "
    "slots_per_host, loan_duration, policies, retain, status, total, free, guar_config, guar_used, "
    "present) VALUES ",
    " ON DUPLICATE KEY UPDATE poolType=VALUES(poolType), rsrcName=VALUES(rsrcName), "
    "res_select=VALUES(res_select), slots_per_host=VALUES(slots_per_host), "
    "loan_duration=VALUES(loan_duration), policies=VALUES(policies), retain=VALUES(retain), "
    "status=VALUES(status), total=VALUES(total), free=VALUES(free), guar_config=VALUES(guar_config), "
    "guar_used=VALUES(guar_used), present=1",
    "FATAL: Fatal malloc error: tessard:refresh_poollist out_query!\n"};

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
    const char *arg = argv[i];
    const char *eq = std::strchr(arg, '=');
    const std::string_view name(arg, eq != nullptr ? static_cast<size_t>(eq - arg) : std::strlen(arg));
    const int name_len = static_cast<int>(name.size());
    // The option's value: after "=", else the next argument.
    auto value = [&]() -> const char * {
      if (eq != nullptr) return eq + 1;
      if (i + 1 >= argc) die("FATAL: option %.*s requires a parameter", name_len, arg);
      return argv[++i];
    };
    switch (find_option(name)) {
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
        cfg.log_level = parse_int_option(value());
        break;
      case Opt::kClusterId:
        // A number outside the int range is no cluster id (0), not a wrapped one.
        cfg.clusterid = parse_int_option(value());
        break;
      case Opt::kDebug:
        cfg.log_level = 5;
        cfg.stdout_flag = 1;
        break;
      case Opt::kUnknown: {
        std::printf("%.*s is an unknown command line parameter\n", name_len, arg);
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
    char serverdir[4096 + 8];
    if (getcwd(serverdir, 4096) == nullptr) serverdir[0] = '\0';
    std::strcat(serverdir, "/../etc");
    setenv("VEK_SERVERDIR", serverdir, 1);
    setenv("ORN_SERVERDIR", serverdir, 1);
  }
}

void write_runtime_record(struct db_conn *conn, double runtime_seconds) {
  const struct collector_config &cfg = collector_config;
  // No zone is known when the time-zone check did not run (a negative
  // cluster id) or could not read the offsets and the row names none:
  // CONVERT_TZ would give NULL and the record would never be written, so
  // the time stays in the server's zone.
  const char *cluster_zone = cfg.cluster_timezone[0] != '\0' ? cfg.cluster_timezone : "SYSTEM";
  // The zone name comes from the database: escaped, a quote in it stays text.
  char zone[2 * sizeof cfg.cluster_timezone + 1];
  dbodbc_real_escape_string(conn, zone, cluster_zone, std::strlen(cluster_zone));
  char sql[1024];
  std::snprintf(sql, sizeof sql,
                "REPLACE INTO settings (name,value) VALUES ('vorn_update_time_tessas_%i',CONCAT('EndDate:', "
                "REPLACE(CONVERT_TZ(NOW(), '%s', 'SYSTEM'), ' ', '_'), ' Runtime:%.2f'))",
                cfg.clusterid, zone, runtime_seconds);
  db_insert(conn, sql);
}


int refresh_failures;
int refresh_rejected_rows;
size_t refresh_flush_at = 49152;

std::string utf8_prefix(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned b0 = byte(i), b1 = byte(i + 1), b2 = byte(i + 2), b3 = byte(i + 3);
    // Length of the well-formed sequence at i (no overlong forms, no
    // surrogates, nothing above U+10FFFF), 0 when there is none.
    size_t len = 0;
    if (b0 < 0x80)
      len = 1;
    else if (in(b0, 0xC2, 0xDF) && in(b1, 0x80, 0xBF))
      len = 2;
    else if (((b0 == 0xE0 && in(b1, 0xA0, 0xBF)) || (in(b0, 0xE1, 0xEC) && in(b1, 0x80, 0xBF)) ||
              (b0 == 0xED && in(b1, 0x80, 0x9F)) || (in(b0, 0xEE, 0xEF) && in(b1, 0x80, 0xBF))) &&
             in(b2, 0x80, 0xBF))
      len = 3;
    else if (((b0 == 0xF0 && in(b1, 0x90, 0xBF)) || (in(b0, 0xF1, 0xF3) && in(b1, 0x80, 0xBF)) ||
              (b0 == 0xF4 && in(b1, 0x80, 0x8F))) &&
             in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF))
      len = 4;
    const size_t emit = len == 0 ? 1 : len;
    if (out.size() + emit > max_bytes) break;
    if (len == 0)
      out += '?';  // a byte that starts no character
    else
      out.append(text.substr(i, len));
    i += emit;
  }
  return out;
}

const char *getGoalType(const struct slaGoal *goal) {
  switch (goal->goalType) {
    case SLA_GOAL_DEADLINE: return "DEADLINE";
    case SLA_GOAL_VELOCITY: return "VELOCITY";
    case SLA_GOAL_THROUGHPUT: return "THROUGHPUT";
    default: return "GUARANTEE";
  }
}

const char *pstate(const struct slaGoal *goal) {
  static char words[32];
  const int st = goal->state;
  if (st & 1)
    std::snprintf(words, sizeof words, "Active:%s", (st & 4) ? "On time" : (st & 8) ? "Delayed" : "");
  else if (st & 2)
    std::snprintf(words, sizeof words, "Inactive");
  else if (st & 16)
    std::snprintf(words, sizeof words, "Disabled");
  else
    words[0] = '\0';
  return words;
}

int acl_type_number(const char *word) {
  static const struct {
    const char *word;
    int type;
  } types[] = {{"QUEUES", 1}, {"USERS", 2}, {"FAIRSHARE_GROUPS", 3}, {"APPS", 4}, {"PROJECTS", 5}, {"LIC_PROJECTS", 6}};
  for (const auto &t : types)
    if (strcasecmp(t.word, word) == 0) return t.type;
  return 0;
}

void refresh_sla_goallist(struct db_conn *conn, const char *name, struct slaGoal *goals, int numGoals,
                          int /*guarantee*/) try {
  TableRows ins(conn, kGoalSql);
  const std::string ename = escaped(conn, name);
  for (int i = 0; goals != nullptr && i < numGoals; ++i) {
    const slaGoal &g = goals[i];
    const std::string type = getGoalType(&g);
    const std::string status = pstate(&g);
    ins->add(name, " ('%d', '%s', '%d', '%s', '%s', '%s', '%d', '%d', '%d', '%d', '1')", collector_config.clusterid,
             ename.c_str(), i, type.c_str(), escaped(conn, g.window).c_str(), status.c_str(), g.minConfig,
             g.goalConfig, g.actual, g.optimum);
  }
  ins.finish(numGoals);
} catch (const std::bad_alloc &) {
  // Copies of the records' texts could not be made.
  deregister_and_die(conn, "%s", "FATAL: Fatal malloc error: tessard:refresh_sla_goallist out_query!\n");
}

void refresh_sla_uglist(struct db_conn *conn, const char *name, const char *userGroups) try {
  TableRows ins(conn, kGroupSql);
  const std::string ename = escaped(conn, name);
  const std::vector<std::string> words = split_words(text_or_empty(userGroups), " ");
  for (const std::string &w : words)
    ins->add(name, " ('%d', '%s', '%s', '1')", collector_config.clusterid, ename.c_str(),
             escaped(conn, w.c_str()).c_str());
  ins.finish(static_cast<int>(words.size()));
} catch (const std::bad_alloc &) {
  // Copies of the records' texts could not be made.
  deregister_and_die(conn, "%s", "FATAL: Fatal malloc error: tessard:refresh_sla_goallist out_query!\n");
}

void refresh_sla_aclist(struct db_conn *conn, const char *name, const char *accessControl) try {
  TableRows ins(conn, kAclSql);
  const std::string ename = escaped(conn, name);
  int words = 0;
  for (const std::string &group : split_words(text_or_empty(accessControl), "]")) {
    const std::vector<std::string> parts = split_words(group, "[ ");
    if (parts.empty()) continue;
    words += static_cast<int>(parts.size());
    const int type = acl_type_number(parts[0].c_str());
    for (size_t i = 1; i < parts.size(); ++i)
      ins->add(name, " ('%d', '%s', '%d', '%s', '1')", collector_config.clusterid, ename.c_str(), type,
               escaped(conn, parts[i].c_str()).c_str());
  }
  ins.finish(words);
} catch (const std::bad_alloc &) {
  // Copies of the records' texts could not be made.
  deregister_and_die(conn, "%s", "FATAL: Fatal malloc error: tessard:refresh_sla_goallist out_query!\n");
}

void refresh_slalist(struct db_conn *conn, struct serviceClass *classes, int count) try {
  RefreshPass pass(conn);
  TableRows ins(conn, kClassSql);
  if (collector_config.stdout_flag) {
    std::printf("\"SLAName\",\"Consumer\",\"Priority\",\"Control_Action\",\"Auto_Attach\",\"ORN_res_req\","
                "\"Max_host_idle_time\"\n");
    std::fflush(stdout);
  }
  for (int i = 0; classes != nullptr && i < count; ++i) {
    struct serviceClass &sc = classes[i];
    const bool guarantee = is_guarantee_class(sc);
    std::string consumer, res_req;
    int idle = 0, priority = 0;
    if (!guarantee) {
      priority = class_priority(sc.priority);
      if (sc.consumer != nullptr && sc.ctrl != nullptr) {
        res_req = escaped_free_text(conn, sc.ctrl->ornResReq);
        consumer = escaped_free_text(conn, sc.ctrl->consumer);
        idle = sc.ctrl->maxHostIdleTime;
      }
    }
    const std::string description = escaped_free_text(conn, sc.description);
    const std::string action = escaped_free_text(conn, sc.controlAction);
    ins->add(sc.name, " ('%d', '%s', '%s', '%s', '%d', '%s', '%d', '%s', '%d', '%4.2f', '1')",
             collector_config.clusterid, escaped(conn, sc.name).c_str(), description.c_str(), consumer.c_str(),
             priority, action.c_str(), sc.autoAttach, res_req.c_str(), idle, static_cast<double>(sc.throughput));
    refresh_sla_goallist(conn, text_or_empty(sc.name), sc.goals, sc.numGoals, guarantee ? 1 : 0);
    if (guarantee) {
      if (sc.accessControl != nullptr && sc.accessControl[0] != '\0')
        refresh_sla_aclist(conn, text_or_empty(sc.name), sc.accessControl);
    } else if (sc.userGroups != nullptr && sc.userGroups[0] != '\0') {
      refresh_sla_uglist(conn, text_or_empty(sc.name), sc.userGroups);
    }
  }
  ins.finish(count);
  pass.finish();
} catch (const std::bad_alloc &) {
  // Copies of the records' texts could not be made.
  deregister_and_die(conn, "%s", "FATAL: Fatal malloc error: tessard:refresh_slalist out_query!\n");
}

int class_priority(float priority) {
  // The float comes from the wire: converting a value outside the int range
  // (or not a number) is undefined, so such values are pinned first.
  if (std::isnan(priority)) return 0;
  if (priority >= 2147483648.0f) return INT_MAX;
  if (priority <= -2147483648.0f) return INT_MIN;
  return static_cast<int>(priority);
}

const char *pool_type_word(int type) {
  switch (type) {
    case 1: return "slots";
    case 2: return "hosts";
    case 3: return "resource";
    case 4: return "package";
    default: return "unknown";
  }
}

const char *pool_status_words(int status) {
  if (status == 0) return "ok";
  if (status & ~5) return "unknown";
  if (status == 5) return "overcommitted  close_loans";
  return status == 1 ? "overcommitted" : "close_loans";
}

int pool_guarantee_used(int guarConfig, int guarFree) {
  if (guarConfig < 0 || guarFree < 0) return -1;
  int used = guarConfig - guarFree;
  return used < 0 ? 0 : used;
}

void refresh_pooldistris(struct db_conn *conn, const char *name, struct guarConsumer *consumers, int count) try {
  TableRows ins(conn, kDistributionSql);
  const std::string ename = escaped(conn, name);
  for (int i = 0; consumers != nullptr && i < count; ++i) {
    const guarConsumer &c = consumers[i];
    // The share nobody holds explicitly is not a consumer of its own.
    if (std::strcmp(text_or_empty(c.name), "<others>") == 0) continue;
    ins->add(name, " ('%d', '%s', '%s', '%d', '%d', '%d', '%d', '%d', '1')", collector_config.clusterid, ename.c_str(),
             escaped(conn, c.name).c_str(), c.alloc, c.allocType, c.guarConfig, c.guarUsed, c.totalUsed);
  }
  ins.finish(count);
} catch (const std::bad_alloc &) {
  // Copies of the records' texts could not be made.
  deregister_and_die(conn, "%s", "FATAL: Fatal malloc error: tessard:refresh_pooldistris out_query!\n");
}

void refresh_loanqueues(struct db_conn *conn, const char *name, char **queues, int count) try {
  TableRows ins(conn, kLoanQueueSql);
  const std::string ename = escaped(conn, name);
  for (int i = 0; queues != nullptr && i < count; ++i)
    ins->add(name, " ('%d', '%s', '%s', '1')", collector_config.clusterid, ename.c_str(),
             escaped(conn, queues[i]).c_str());
  ins.finish(count);
} catch (const std::bad_alloc &) {
  // Copies of the records' texts could not be made.
  deregister_and_die(conn, "%s", "FATAL: Fatal malloc error: tessard:refresh_loanqueues out_query!\n");
}

void refresh_poolhosts(struct db_conn *conn, const char *name, char **hosts, int count) try {
  TableRows ins(conn, kPoolHostSql);
  const std::string ename = escaped(conn, name);
  for (int i = 0; hosts != nullptr && i < count; ++i) {
    if (hosts[i] == nullptr) continue;
    ins->add(name, " ('%d', '%s', '%s', '1')", collector_config.clusterid, ename.c_str(),
             escaped(conn, truncate_long_hostname(hosts[i])).c_str());
  }
  ins.finish(count);
} catch (const std::bad_alloc &) {
  // Copies of the records' texts could not be made.
  deregister_and_die(conn, "%s", "FATAL: Fatal malloc error: tessard:refresh_poolhosts out_query!\n");
}

void refresh_poollist(struct db_conn *conn, struct guaranteedResourcePoolEnt *pools, int count) try {
  RefreshPass pass(conn);
  TableRows ins(conn, kPoolSql);
  if (collector_config.stdout_flag) {
    std::printf("\"ResPoolName\",\"poolType\",\"RSrcName\",\"Loan_Duration\",\"Policies\",\"Status\",\"Total\","
                "\"Free\",\"Guar_Config\",\"Guar_Used\"\n");
    std::fflush(stdout);
  }
  for (int i = 0; pools != nullptr && i < count; ++i) {
    guaranteedResourcePoolEnt &p = pools[i];
    ins->add(p.name, " ('%d', '%s', '%s', '%s', '%s', '%d', '%d', '%i', '%d', '%s', '%d', '%d', '%d', '%d', '1')",
             collector_config.clusterid, escaped(conn, p.name).c_str(), pool_type_word(p.type),
             escaped(conn, p.rsrcName).c_str(), escaped_free_text(conn, p.resSelect).c_str(), p.slotsPerHost,
             p.loanDuration, p.policies, p.retain, pool_status_words(p.status), p.total, p.free, p.guarConfig,
             pool_guarantee_used(p.guarConfig, p.guarFree));
    const char *name = text_or_empty(p.name);
    if (p.consumers != nullptr && p.numConsumers > 0) refresh_pooldistris(conn, name, p.consumers, p.numConsumers);
    if (p.policies != 0 && p.numLoanQueues > 0) refresh_loanqueues(conn, name, p.loanQueues, p.numLoanQueues);
    if (p.type == 1 || p.type == 2 || p.type == 4) refresh_poolhosts(conn, name, p.hosts, p.numHosts);
  }
  ins.finish(count);
  pass.finish();
} catch (const std::bad_alloc &) {
  // Copies of the records' texts could not be made.
  deregister_and_die(conn, "%s", "FATAL: Fatal malloc error: tessard:refresh_poollist out_query!\n");
}

namespace {

// The four tables of one collection, in the order they are marked and swept.
using StepTables = const char *const[4];
constexpr StepTables kPoolTables = {"vorn_guarantee_pool", "vorn_guarantee_pool_hosts",
                                    "vorn_guarantee_pool_distribution", "vorn_guarantee_pool_loan_queues"};
constexpr StepTables kServiceClassTables = {"vorn_service_class", "vorn_service_class_goals",
                                            "vorn_service_class_access_control", "vorn_service_class_groups"};

// Marks every row of the cluster absent and starts counting failed refresh
// statements and refused rows.
void mark_tables(struct db_conn *conn, const StepTables &tables) {
  for (const char *table : tables) {
    char sql[1024];
    std::snprintf(sql, sizeof sql, "UPDATE %s SET present='0' WHERE clusterid = '%i';", table,
                  collector_config.clusterid);
    db_insert(conn, sql);
    run_metrics_count_table(table);
  }
  refresh_failures = 0;
  refresh_rejected_rows = 0;
}

// Deletes the rows still marked absent, unless a refresh statement failed
// for another reason than the values of single rows: then rows of pools or
// classes that still exist would go too, so they stay marked for the next
// complete run to settle. Rows the server refused one by one are already
// logged; they are as absent as the records they came from.
void sweep_tables(struct db_conn *conn, const StepTables &tables, const char *refresh, const char *family) {
  if (refresh_rejected_rows > 0)
    vorn_log("WARNING: TESSARD: %d row(s) of the %s refresh were refused by the database and not stored",
             refresh_rejected_rows, refresh);
  if (refresh_failures > 0) {
    vorn_log("ERROR: TESSARD: %d statement(s) of the %s refresh failed; sweep of the %s tables skipped, absent "
             "rows stay until the next complete run",
             refresh_failures, refresh, family);
    return;
  }
  for (const char *table : tables) {
    char sql[1024];
    std::snprintf(sql, sizeof sql, "DELETE FROM %s WHERE present='0' AND clusterid = '%i';", table,
                  collector_config.clusterid);
    db_insert(conn, sql);
  }
}

}  // namespace

void run_pool_step(struct db_conn *conn, struct guaranteedResourcePoolEnt *pools, int count) {
  const struct collector_config &cfg = collector_config;
  if (cfg.log_level >= 5) vorn_log("TESSARD: pre-stage records for Guarantee Resource Pool deletion");
  mark_tables(conn, kPoolTables);
  if (pools != nullptr) {
    if (cfg.log_level >= 5) vorn_log("TESSARD: Update guaranteed Resource Pool info");
    refresh_poollist(conn, pools, count);
  }
  sweep_tables(conn, kPoolTables, "guaranteed resource pool", "pool");
}

void run_service_class_step(struct db_conn *conn, struct serviceClass *classes, int count) {
  const struct collector_config &cfg = collector_config;
  if (cfg.log_level >= 5) vorn_log("TESSARD: pre-stage records for Service Classes deletion");
  mark_tables(conn, kServiceClassTables);
  if (classes != nullptr) {
    if (cfg.log_level >= 5) vorn_log("TESSARD: Update guaranteed Service Class info");
    refresh_slalist(conn, classes, count);
  }
  sweep_tables(conn, kServiceClassTables, "service class", "service class");
}

namespace {

// What a stop has to undo: the run's connection once it is open, and whether
// the run holds its registration.
struct db_conn *g_run_conn;
bool g_registered;

// Ends the run when SIGTERM, SIGINT or SIGHUP has arrived: the registration
// is removed first (when the run holds one), then the line naming the signal.
void stop_if_signalled() {
  const int sig = vorn_stop_signal();
  if (sig == 0) return;
  if (g_registered) deregister_and_die(g_run_conn, "FATAL: TESSARD: %s received, exiting", vorn_signal_name(sig));
  die("FATAL: TESSARD: %s received, exiting", vorn_signal_name(sig));
}

// A batch library call that failed: the registration is removed and the run
// ends with both error numbers and texts. "failedfor" is written without its
// blank for two of the three calls.
[[noreturn]] void die_library_failure(const char *call, const char *failed) {
  const struct collector_config &cfg = collector_config;
  // The texts first: they read errno, which anything after the failure may
  // change.
  const int base_error = vkerrno;
  const int batch_error = vkberrno;
  const PrintableText base_text(vk_sysmsg());
  const PrintableText batch_text(vkb_sysmsg());
  stop_if_signalled();  // a call cut short by a stop signal fails because of it
  deregister_and_die(g_run_conn,
                     "TESSARD: %s() %s clustername:'%s', clusterid:'%i', vkerrno:'%i' (%s), vkberrno:'%i' (%s)", call,
                     failed, PrintableText(cfg.clustername).c_str(), cfg.clusterid, base_error, base_text.c_str(),
                     batch_error, batch_text.c_str());
}

// A query that handed back nothing: a failure when either error number is
// set, else an empty answer (none_line at debug level).
void check_empty_answer(const char *call, const char *failed, const char *none_line) {
  if (vkerrno != 0 || vkberrno != 0) die_library_failure(call, failed);
  if (collector_config.log_level >= 5) vorn_log("%s", none_line);
}

// Reads vorn.conf from the current directory, else from /etc; the built-in
// defaults serve when neither opens.
void read_conf_file() {
  char *conf_file = static_cast<char *>(std::calloc(2048, 1));
  if (conf_file == nullptr) die("FATAL: Fatal malloc error: tessard conf_file!\n");
  for (const char *dir : collector_config.conf_dirs) {
    std::snprintf(conf_file, 2048, "%svorn.conf", dir);
    if (read_database_config(conf_file) == 0) break;
  }
  std::free(conf_file);
}

// The gates between the connection and the batch library: collection
// switched on, this run alone for the cluster (registered from here on), the
// cluster enabled.
void pass_gates(struct db_conn *conn) {
  const struct collector_config &cfg = collector_config;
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
  const int registered = detect_and_correct_running_process(conn, cfg.clusterid, TESSARD_TASKNAME);
  if (registered < 0) die("TESSARD: Can not continue. The running process registration could not be written");
  if (registered == 0) die("TESSARD: Can not continue. A running process was detected");
  g_registered = true;
  stop_if_signalled();
  if (cluster_enable_check(conn, cfg.clusterid)) {
    vorn_log("FATAL: Your cluster is disabled. Please enable the cluster before proceding.\n");
    std::exit(255);
  }
  update_process_entry(conn, cfg.clusterid, TESSARD_TASKNAME);
  check_long_hostname_flag(conn);
  stop_if_signalled();
}

// Starts the batch library and checks that the cluster's vek.conf can be
// read (the value found is not used).
void start_batch_library(struct db_conn *conn) {
  struct collector_config &cfg = collector_config;
  if (vkb_init(nullptr) < 0) die_library_failure("vkb_init", "failedfor");
  // The library keeps the value it finds in the table: the table lives as
  // long as the process.
  static char master_list_key[] = "VEK_MASTER_LIST";
  static struct config_param params[] = {{master_list_key, nullptr}, {nullptr, nullptr}};
  if (vk_readconfenv(params, cfg.vek_envdir) != 0) {
    stop_if_signalled();
    remove_process_entry(conn, cfg.clusterid, TESSARD_TASKNAME);
    vorn_log("TESSARD: ERROR: Unable to read VEK config file.");
    std::exit(255);
  }
}

void collect_pools(struct db_conn *conn) {
  if (collector_config.log_level >= 5) {
    vorn_log("TESSARD: About to obtain GSLA information");
    vorn_log("TESSARD: query guaranteed ResourcePool Info");
  }
  char no_options[] = "";
  struct guaranteedResourcePoolInfoReq pool_req = {0, nullptr, no_options};
  // The pool records belong to the run and are left to its end.
  static struct guaranteedResourcePoolEnt *pools = nullptr;
  int num_pools = 0;
  vkb_guaranteedResourcePoolInfo(&pool_req, &pools, &num_pools);
  stop_if_signalled();
  if (pools == nullptr)
    check_empty_answer("vkb_guaranteedResourcePoolInfo", "failedfor", "TESSARD: No Guaranteed Resource Pool found");
  run_pool_step(conn, pools, num_pools);
}

void collect_service_classes(struct db_conn *conn) {
  if (collector_config.log_level >= 5) vorn_log("TESSARD: query Service Class Info");
  int num_classes = 0;
  struct serviceClass *classes = vkb_serviceClassInfo(&num_classes);
  stop_if_signalled();
  if (classes == nullptr) check_empty_answer("vkb_serviceClassInfo", "failed for", "TESSARD: No Service Class found");
  run_service_class_step(conn, classes, num_classes);
}

}  // namespace

int tessard_main(int argc, char **argv) {
  struct collector_config &cfg = collector_config;
  vorn_catch_stop_signals();
  dbodbc_thread_init();
  const double start_time = get_time_as_double();

  parse_command_line(argc, argv);
  config_defaults();
  read_conf_file();
  run_metrics_start(start_time);
  read_config_options();

  struct db_conn conn{};
  db_connect(&conn);
  g_run_conn = &conn;
  stop_if_signalled();

  pass_gates(&conn);
  start_batch_library(&conn);
  stop_if_signalled();
  collect_pools(&conn);
  stop_if_signalled();
  collect_service_classes(&conn);
  stop_if_signalled();

  write_runtime_record(&conn, get_time_as_double() - start_time);
  remove_process_entry(&conn, cfg.clusterid, TESSARD_TASKNAME);
  g_registered = false;
  dbodbc_thread_end();
  dbodbc_close(&conn);
  std::exit(0);
}

#ifndef TESSARD_NO_MAIN
int main(int argc, char **argv) { return tessard_main(argc, argv); }
#endif
