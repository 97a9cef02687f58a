/*
 * Builds the rows the eight collection tables should hold for a simulated cluster model, and reads
 * the rows the database holds, both as '|'-joined text sorted per table so the two sides compare
 * directly. expected_rows first seeds every table name, then add_pools and add_classes turn each
 * model record into a Row whose columns follow the order in kColumns and end with present = 1.
 * table_rows builds its CONCAT_WS query from the same kColumns entry, so both sides take their
 * column order from one list. Fields gated by the reply-version constants come out as zero or
 * empty below those versions.
 */
#include "tests/e2e/cluster_rows.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace e2e {
namespace {

// Reply versions that added the fields the tables show.
constexpr int kVersionMinConfig = 15;
constexpr int kVersionControl = 17;
// Gates both auto_attach and whether any access-control rows are produced at all.
constexpr int kVersionAccessControl = 24;
constexpr int kVersionRetain = 25;

struct TableColumns {
  const char *table;
  const char *columns;  // joined with '|' in this order
};

// present is the last column of every table: a complete run leaves 1.
const TableColumns kColumns[] = {
    {"vorn_guarantee_pool",
     "name, poolType, rsrcName, res_select, slots_per_host, loan_duration, policies, retain, status, total, free, "
     "guar_config, guar_used, present"},
    {"vorn_guarantee_pool_hosts", "name, host, present"},
    {"vorn_guarantee_pool_distribution",
     "name, consumer, alloc, alloc_type, guarantee_config, guarantee_used, total_used, present"},
    {"vorn_guarantee_pool_loan_queues", "name, queue, present"},
    {"vorn_service_class",
     "name, description, consumer, priority, control_action, auto_attach, orn_res_req, max_host_idle_time, "
     "CAST(throughput AS DECIMAL(20,2)), present"},
    {"vorn_service_class_goals",
     "name, goal_seq, goalType, goal_window, status, min_config, goal_config, actual, optimum, present"},
    {"vorn_service_class_access_control", "name, acl_type, acl_member, present"},
    {"vorn_service_class_groups", "name, user_or_group, present"},
};

// Joins values with '|' in insertion order, and done() appends the present column. For example,
// Row() << "a" << 2 gives "a|2", and done() returns "a|2|1".
class Row {
 public:
  Row &operator<<(const std::string &v) {
    text_ += (text_.empty() ? "" : "|") + v;
    return *this;
  }
  Row &operator<<(const char *v) { return *this << std::string(v); }
  Row &operator<<(int v) { return *this << std::to_string(v); }
  std::string done() { return text_ + "|1"; }

 private:
  std::string text_;
};

std::string pool_type_word(int type) {
  switch (type) {
    case 1: return "slots";
    case 2: return "hosts";
    case 3: return "resource";
    case 4: return "package";
    default: return "unknown";
  }
}

std::string pool_status_words(int status) {
  if (status == 0) return "ok";
  // Only bits 1 and 4 are known, and any other bit set gives "unknown". A status of 5 yields both
  // words separated by two spaces.
  if ((status & ~(1 | 4)) != 0) return "unknown";
  if (status == (1 | 4)) return "overcommitted  close_loans";
  return status == 1 ? "overcommitted" : "close_loans";
}

std::string goal_type_word(int type) {
  switch (type) {
    case 0: return "DEADLINE";
    case 1: return "VELOCITY";
    case 2: return "THROUGHPUT";
    default: return "GUARANTEE";
  }
}

std::string goal_status_words(int state) {
  // Active wins over the other bits. Bit 4 adds "On time", otherwise bit 8 adds "Delayed",
  // otherwise only "Active:" remains. For example, state 5 gives "Active:On time".
  if (state & 1) return std::string("Active:") + ((state & 4) ? "On time" : (state & 8) ? "Delayed" : "");
  if (state & 2) return "Inactive";
  if (state & 16) return "Disabled";
  return "";
}

// Words separated by any of seps; empty words dropped.
std::vector<std::string> words(const std::string &text, const std::string &seps) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (seps.find(c) != std::string::npos) {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

// Takes the word by value so uppercasing leaves the caller's copy alone. It returns the 1-based
// position in types, or 0 when nothing matches; "users" gives 2.
int acl_type_number(std::string word) {
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
  const char *types[] = {"QUEUES", "USERS", "FAIRSHARE_GROUPS", "APPS", "PROJECTS", "LIC_PROJECTS"};
  for (int i = 0; i < 6; ++i)
    if (word == types[i]) return i + 1;
  return 0;
}

// Rounds to two places to match the CAST(throughput AS DECIMAL(20,2)) column in kColumns.
std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Duplicates (a host listed twice in a pool, which the database keys once)
// are removed when the tables are sorted.
void add(TableRows &rows, const std::string &table, const std::string &row) { rows[table].push_back(row); }

void add_pools(const vek_sim::Cluster &c, TableRows &rows) {
  for (const vek_sim::Pool &p : c.pools) {
    // Used guarantee is config minus free, floored at 0, or -1 if either input is negative. Config
    // 10 and free 3 gives 7, while config 10 and free 12 gives 0.
    const int used = (p.guar_config < 0 || p.guar_free < 0) ? -1 : std::max(0, p.guar_config - p.guar_free);
    // res_select is cut to 1023 characters, and retain reads 0 below version 25.
    add(rows, "vorn_guarantee_pool",
        (Row() << p.name << pool_type_word(p.type) << p.resource << p.res_select.substr(0, 1023) << p.slots_per_host
               << p.loan_duration << p.policies << (c.version >= kVersionRetain ? p.retain : 0)
               << pool_status_words(p.status) << p.total << p.free << p.guar_config << used)
            .done());
    for (const vek_sim::Consumer &k : p.consumers) {
      // The "<others>" consumer never becomes a distribution row.
      if (k.name == "<others>") continue;
      add(rows, "vorn_guarantee_pool_distribution",
          (Row() << p.name << k.name << k.alloc << k.alloc_type << k.guar_config << k.guar_used << k.total_used)
              .done());
    }
    // Loan queues appear only when the pool has policies; hosts appear only for types 1, 2 and 4.
    if (p.policies != 0)
      for (const std::string &q : p.loan_queues) add(rows, "vorn_guarantee_pool_loan_queues", (Row() << p.name << q).done());
    if (p.type == 1 || p.type == 2 || p.type == 4)
      for (const std::string &h : p.hosts) add(rows, "vorn_guarantee_pool_hosts", (Row() << p.name << h).done());
  }
}

void add_classes(const vek_sim::Cluster &c, TableRows &rows) {
  for (const vek_sim::ServiceClass &s : c.classes) {
    // A guarantee class has exactly one goal, of type 3. It gets priority 0, no control fields,
    // and access-control rows instead of group rows.
    const bool guarantee = s.goals.size() == 1 && s.goals[0].type == 3;
    std::string consumer, res_req;
    int idle = 0;
    if (!guarantee && s.control && c.version >= kVersionControl) {
      consumer = s.control->consumer.substr(0, 1023);
      res_req = s.control->orn_res_req.substr(0, 1023);
      idle = s.control->max_host_idle_time;
    }
    const int priority = guarantee ? 0 : static_cast<int>(s.priority);
    const int auto_attach = c.version >= kVersionAccessControl ? s.auto_attach : 0;
    add(rows, "vorn_service_class",
        (Row() << s.name << s.description.substr(0, 1023) << consumer << priority << s.control_action.substr(0, 1023)
               << auto_attach << res_req << idle << two_decimals(s.throughput))
            .done());
    // goal_seq is the goal's index in the class's goal list.
    for (size_t i = 0; i < s.goals.size(); ++i) {
      const vek_sim::Goal &g = s.goals[i];
      // min_config counts only for types 1 and 2 from version 15 on, and reads 0 otherwise.
      const bool has_min = c.version >= kVersionMinConfig && (g.type == 1 || g.type == 2);
      add(rows, "vorn_service_class_goals",
          (Row() << s.name << static_cast<int>(i) << goal_type_word(g.type) << g.window << goal_status_words(g.state)
                 << (has_min ? g.min_config : 0) << g.config << g.actual << g.optimum)
              .done());
    }
    if (guarantee) {
      if (c.version < kVersionAccessControl) continue;
      // Groups end at ']'. Each group splits at '[' and spaces into the type word followed by
      // members. "QUEUES[normal] USERS[eda]" yields (1, normal) and (2, eda).
      for (const std::string &group : words(s.access_control, "]")) {
        const std::vector<std::string> w = words(group, "[ ");
        for (size_t i = 1; i < w.size(); ++i)
          add(rows, "vorn_service_class_access_control", (Row() << s.name << acl_type_number(w[0]) << w[i]).done());
      }
    } else {
      for (const std::string &w : words(s.user_groups, " "))
        add(rows, "vorn_service_class_groups", (Row() << s.name << w).done());
    }
  }
}

}  // namespace

const std::vector<std::string> &collection_tables() {
  // Built once, in kColumns order, which is the order every caller iterates.
  static const std::vector<std::string> tables = [] {
    std::vector<std::string> t;
    for (const TableColumns &c : kColumns) t.push_back(c.table);
    return t;
  }();
  return tables;
}

TableRows expected_rows(const vek_sim::Cluster &cluster) {
  TableRows rows;
  // Creates an empty entry for each table, so tables with no records still compare, and at() in
  // the tests finds them.
  for (const std::string &t : collection_tables()) rows[t];
  add_pools(cluster, rows);
  add_classes(cluster, rows);
  for (auto &[table, list] : rows) {
    std::sort(list.begin(), list.end());
    // unique only drops adjacent equal rows, so the sort must come first.
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return rows;
}

std::vector<std::string> table_rows(testdb::Conn &db, const std::string &table, int cluster_id) {
  const TableColumns *cols = nullptr;
  // An unknown table yields a single marker row instead of a query, so a comparison fails visibly.
  for (const TableColumns &c : kColumns)
    if (table == c.table) cols = &c;
  if (cols == nullptr) return {"<unknown table " + table + ">"};
  std::vector<std::string> out;
  for (const auto &row : db.query(std::string("SELECT CONCAT_WS('|', ") + cols->columns + ") FROM " + table +
                                  " WHERE clusterid = " + std::to_string(cluster_id)))
    out.push_back(row.at(0).value_or("<null>"));
  // Sorted like expected_rows but not deduplicated, so duplicate database rows would show as a
  // mismatch.
  std::sort(out.begin(), out.end());
  return out;
}

TableRows database_rows(testdb::Conn &db, int cluster_id) {
  TableRows rows;
  // Fills the tables in the collection_tables order, one query per table.
  for (const std::string &t : collection_tables()) rows[t] = table_rows(db, t, cluster_id);
  return rows;
}

}  // namespace e2e
