#ifndef VEK_BASE_PROTOCOL_HIB_CLIENT_TESTING_H
#define VEK_BASE_PROTOCOL_HIB_CLIENT_TESTING_H

// Test seam of the load information daemon client. Production code never
// calls these: the client's sockets, addresses and caches live for the
// process.
namespace vek::hib_testing {

// Closes every channel of the client and returns its state (port, slots,
// master, candidate list, refreshed hosts, retry count, flags) and the
// cached names and lists to their state at process start, so that the next
// call reads the configuration again.
void Reset();

// Forgets only the cached cluster name, master name, cluster list and the
// static results of the lookups.
void ResetNames();

}  // namespace vek::hib_testing

#endif
