#ifndef VEK_BASE_RUNTIME_NAME_SERVICE_TESTING_H
#define VEK_BASE_RUNTIME_NAME_SERVICE_TESTING_H

// Test-only entry points of the name service.

namespace vek::ns_testing {

// Returns the service to its state at process start: default settings, not
// initialised, empty caches, no resolver child, no remembered local name,
// family availability unknown.
void Reset();

}  // namespace vek::ns_testing

#endif
