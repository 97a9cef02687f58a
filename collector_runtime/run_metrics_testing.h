#ifndef VORN_RUN_METRICS_TESTING_H
#define VORN_RUN_METRICS_TESTING_H

// Test entry points of the run's health figures; production code never calls
// them.

#include <string>
#include <string_view>

namespace vorn::run_metrics_testing {

// Clears the counters and the armed path, as at process start.
void Reset();

// The file path for a Metrics_File value and a cluster id.
std::string ExpandPath(const char *pattern, int clusterid);

// The last success time for clusterid in the text of an earlier metrics file,
// or a negative value when it holds none that is a number.
double SuccessIn(std::string_view text, int clusterid);

// Writes the figures collected so far to path for a run of clusterid that
// started at start_time and ends at end_time with exit_status, exactly as the
// exit hook does. Returns 0, or -1 with errno saved from the failing call.
int Write(const std::string &path, int clusterid, int exit_status, double start_time, double end_time);

}  // namespace vorn::run_metrics_testing

#endif
