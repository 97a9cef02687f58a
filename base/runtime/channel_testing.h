#ifndef VEK_BASE_RUNTIME_CHANNEL_TESTING_H
#define VEK_BASE_RUNTIME_CHANNEL_TESTING_H

// Test-only entry points of the channel table.

namespace vek::channel_testing {

// Forgets the table (descriptors are left to the caller), the installed
// configuration, the switches and the privileged-port counter, so that the
// next chanInit_ sizes the table again.
void Reset();

// The port the next privileged bind tries, and reading it back.
void SetNextPrivilegedPort(int port);
int NextPrivilegedPort();

}  // namespace vek::channel_testing

#endif
