#ifndef VEK_BATCH_MESSAGES_H
#define VEK_BATCH_MESSAGES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Number of batch error numbers: vkberrno values 0 to VKB_NUM_ERRS - 1 have a
 * text; anything else is unknown. */
#define VKB_NUM_ERRS 833

/* One entry of the batch message table: the message catalogue number (always
 * the error number plus 100) and the text, without trailing newline. */
struct vkb_message {
  int catalogueId;
  const char *text;
};

/* The message table, indexed by the batch error number. Read-only. */
extern const struct vkb_message vkb_errmsg[VKB_NUM_ERRS];

#ifdef __cplusplus
}
#endif

#endif
