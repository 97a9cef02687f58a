// Bridge from the configuration environment to the host name service. The
// name service is not part of this build yet; until it is, its settings
// keep their defaults and these calls have nothing to hand them to.
#include "base/protocol/ns_setup.h"

extern "C" int confenvSetPreferredNetworks_(const char *) { return 0; }

extern "C" int confenvInitNameService_(const struct confenvNsParams *) { return 0; }
