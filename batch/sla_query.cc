// The master call is not available in this build yet: the query fails with
// "Batch service not registered" (56) so callers take their error path.
#include "batch/sla_query.h"

#include "batch/init.h"

extern "C" struct serviceClass *vkb_serviceClassInfo(int *count) {
  if (count) *count = 0;
  vkberrno = 56;
  return nullptr;
}
