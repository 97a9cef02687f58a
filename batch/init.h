#ifndef VEK_BATCH_INIT_H
#define VEK_BATCH_INIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The batch library's process-wide error number, 0 for no error. */
extern int vkberrno;

/* Prepares the batch library once per process. Returns 0, or -1 with
 * vkberrno (and possibly vkerrno) set. */
int vkb_init(char *appName);

/* Address of vkberrno. */
int *vkb_errno(void);

/* Text for the current vkberrno, in static storage valid until the next call. */
char *vkb_sysmsg(void);

#ifdef __cplusplus
}
#endif

#endif
