#ifndef VEK_BASE_PROTOCOL_IDENTITY_TESTING_H
#define VEK_BASE_PROTOCOL_IDENTITY_TESTING_H

// Test seam of the identity layer. Production code never calls these: the
// identity state lives for the process and names are looked up in the
// system password database.
#include <pwd.h>

namespace vek::identity_testing {

// Closes a loaded identity library and returns the identity state, the
// domain-name mode and the password lookup to their state at process start.
void Reset();

// Replaces the password lookup by name (getpwnam); null restores it.
using PasswdByName = struct passwd *(*)(const char *name);
void SetPasswdByName(PasswdByName lookup);

}  // namespace vek::identity_testing

#endif
