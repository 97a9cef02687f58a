#ifndef VEK_BATCH_INIT_TESTING_H
#define VEK_BATCH_INIT_TESTING_H

// Test seam of the batch start-up: production code never calls it. Returns
// the start-up flag, the derived settings, the batch parameter table and the
// exception table to their state at process start.
namespace vek::batch_testing {
void ResetInit();
}  // namespace vek::batch_testing

#endif
