/* An identity library for the identity tests. It maps every name to a form
 * the tests can recognise: cluster names carry the prefix "id_", the
 * cluster name of the caller is "idlib_user" and every user id is 4242.
 * Built without getOSUid_ when ORNID_MISSING_SYMBOL is defined. */
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

static int copy_out(const char *text, char *buf, size_t size) {
  if (strlen(text) >= size) return 3;
  strcpy(buf, text);
  return 0;
}

int getVEKUser_(char *buf, size_t size) { return copy_out("idlib_user", buf, size); }

int getVEKUserByName_(const char *name, char *buf, size_t size) {
  char out[256];
  snprintf(out, sizeof out, "id_%s", name);
  return copy_out(out, buf, size);
}

int getVEKUserByUid_(uid_t uid, char *buf, size_t size) {
  char out[64];
  snprintf(out, sizeof out, "id_%u", (unsigned)uid);
  return copy_out(out, buf, size);
}

int getOSUserName_(const char *vekName, char *buf, size_t size) {
  if (strncmp(vekName, "id_", 3) != 0) return 29;
  return copy_out(vekName + 3, buf, size);
}

#ifndef ORNID_MISSING_SYMBOL
int getOSUid_(const char *vekName, uid_t *uid) {
  (void)vekName;
  *uid = 4242;
  return 0;
}
#endif
