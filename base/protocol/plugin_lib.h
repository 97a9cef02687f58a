#ifndef VEK_BASE_PROTOCOL_PLUGIN_LIB_H
#define VEK_BASE_PROTOCOL_PLUGIN_LIB_H

/* Optional plug-in libraries (identity, master name). Every client of the
 * cluster runs their code, so only a file that root alone can change is
 * loaded: a regular file (not a symbolic link), owned by root, not writable
 * by group or others. */

#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the file described by st (from lstat) must not be loaded, after a
 * warning naming caller and path; 0 when it may. */
int soFileRefused_(const struct stat *st, const char *caller, const char *path);

/* Opens the shared library at path when the file passes soFileRefused_.
 * Returns the handle, or null when the file is missing, refused or does not
 * load (the loader's reason goes to the debug log). */
void *soOpen_(const char *path);

#ifdef __cplusplus
}
#endif

#endif
