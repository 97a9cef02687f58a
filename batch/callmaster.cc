// Entry point of every batch request to the master batch daemon.
//
// The network side (master lookup, ports, handshake, retries) is not part of
// this build yet, so a call fails the way the master-call path fails when the
// batch service cannot be found: vkberrno 56 ("Batch service not
// registered") and -1. Callers therefore run their real error paths.
#include "batch/callmaster.h"

#include "batch/callmaster_testing.h"
#include "batch/errors.h"
#include "batch/init.h"

namespace {
// Replacement installed by tests; null in production.
vkbCallmasterProc callmaster_override = nullptr;
}  // namespace

extern "C" vkbCallmasterProc vkb_set_callmaster_for_testing(vkbCallmasterProc proc) {
  vkbCallmasterProc previous = callmaster_override;
  callmaster_override = proc;
  return previous;
}

extern "C" int callmaster(char *clusterName, char *request, int requestLength, char **reply,
                          struct ORNHeader *replyHdr, int *connection, vkbPostSendProc postSend,
                          void *postSendArg) {
  if (callmaster_override != nullptr) {
    return callmaster_override(clusterName, request, requestLength, reply, replyHdr, connection,
                               postSend, postSendArg);
  }
  vkberrno = VKBE_SERVICE_NOT_REGISTERED;
  return -1;
}
