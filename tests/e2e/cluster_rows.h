// The eight collection tables' rows for one cluster, both as a run should
// leave them for a simulated cluster file and as the database holds them.
// Each row is one text, its columns joined by '|', so a whole table compares
// with one EXPECT_EQ and a mismatch shows the rows that differ.
#ifndef TESTS_E2E_CLUSTER_ROWS_H
#define TESTS_E2E_CLUSTER_ROWS_H

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_db.h"
#include "tools/cluster_sim/cluster_model.h"

namespace e2e {

// Table name -> sorted rows.
using TableRows = std::map<std::string, std::vector<std::string>>;

// The eight tables, pool tables first, in the order a run refreshes them.
const std::vector<std::string> &collection_tables();

// What a complete run leaves for cluster: every record the master hands out
// at the cluster file's reply version (fields a version does not carry read
// as zero or empty), mapped to columns as the collector maps them.
TableRows expected_rows(const vek_sim::Cluster &cluster);

// The rows the database holds for cluster id, in the same form.
TableRows database_rows(testdb::Conn &db, int cluster_id);

// One table's rows of cluster id.
std::vector<std::string> table_rows(testdb::Conn &db, const std::string &table, int cluster_id);

}  // namespace e2e

#endif
