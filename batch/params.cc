// The batch library's table of known configuration keys.
#include "batch/params.h"

extern "C" {

struct config_param vkbParams[KP_COUNT + 1] = {
#define VKB_PARAM_ENTRY(key) {#key, nullptr},
    VKB_PARAM_KEYS(VKB_PARAM_ENTRY)
#undef VKB_PARAM_ENTRY
    {nullptr, nullptr},
};

}  // extern "C"
