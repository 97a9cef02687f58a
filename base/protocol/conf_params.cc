// The base library's tables of known configuration keys.
#include "base/protocol/conf_params.h"

extern "C" {

// Expanded from VEK_PARAM_KEYS, so the entry at VP_ index i has that key's text as its name; all
// values start null, and the trailing null entry ends the table.
struct config_param vekParams[VP_COUNT + 1] = {
#define VEK_PARAM_ENTRY(key) {#key, nullptr},
    VEK_PARAM_KEYS(VEK_PARAM_ENTRY)
#undef VEK_PARAM_ENTRY
    {nullptr, nullptr},
};

// Built the same way from VEK_STARTUP_PARAM_KEYS and indexed by VSP_ positions.
struct config_param vekStartupParams[VSP_COUNT + 1] = {
#define VEK_STARTUP_PARAM_ENTRY(key) {#key, nullptr},
    VEK_STARTUP_PARAM_KEYS(VEK_STARTUP_PARAM_ENTRY)
#undef VEK_STARTUP_PARAM_ENTRY
    {nullptr, nullptr},
};

// The final null pointer lets readers walk the list without a count.
const char *const vekAllowedOrnKeys[] = {
    "ORN_PREDEFINED_RESOURCES",
    "ORN_WORKDIR",
    "ORN_DAEMONS_CPUS",
    "ORN_DEFINE_NCPUS",
    "ORN_SLAVE_CTRL_REMOTE_HOST",
    "ORN_PIM_SWAP_REPORT",
    "ORN_DISABLE_UNRESOLVABLE_HOST",
    "ORN_ESHIB_TIMEOUT",
    "ORN_ENABLE_AUTO_DAEMON_SHUTDOWN",
    "ORN_STATIC_EHIB_TIMEOUT",
    "ORN_HIB_PG_SMOOTH_FACTOR",
    nullptr,
};

}  // extern "C"
