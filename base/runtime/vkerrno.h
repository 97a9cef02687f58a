#ifndef VEK_BASE_RUNTIME_VKERRNO_H
#define VEK_BASE_RUNTIME_VKERRNO_H

#ifdef __cplusplus
extern "C" {
#endif

/* The base library's process-wide error number: 0 for no error, otherwise
 * the code of the last failure of a vk_* function. Lives in the lowest layer
 * because the containers and the logging set it too. */
extern int vkerrno;

#ifdef __cplusplus
}
#endif

#endif
