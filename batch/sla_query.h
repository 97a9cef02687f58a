#ifndef VEK_BATCH_SLA_QUERY_H
#define VEK_BATCH_SLA_QUERY_H

#ifdef __cplusplus
extern "C" {
#endif

struct serviceClass;

/* Asks the master for the service classes. Returns the first record, or null
 * with *count 0: with vkberrno 0 the master has none, otherwise it failed.
 * The array belongs to the batch library until its next service class query. */
struct serviceClass *vkb_serviceClassInfo(int *count);

#ifdef __cplusplus
}
#endif

#endif
