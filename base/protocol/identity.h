#ifndef VEK_BASE_PROTOCOL_IDENTITY_H
#define VEK_BASE_PROTOCOL_IDENTITY_H

/* The cluster user name of a process and its mapping to operating-system
 * accounts.
 *
 * Five identity operations decide names. An optional identity library,
 * libornid.so in the directory VEK_SERVERDIR, may supply all five; it is
 * loaded on the first identity call and must be a regular file owned by
 * root and not writable by group or others. Without such a library the
 * built-in defaults apply, which use the system password database and the
 * user domains of VEK_USER_DOMAIN (domain names separated by colons and
 * blanks, matched without regard to case) for names of the form
 * "DOMAIN\user". A library that is refused, or that lacks one of the five
 * symbols, is not replaced by the defaults: every identity call then fails
 * with vkerrno VKE_INTERNAL until the process restarts.
 *
 * An identity library exports the five operations under the names below,
 * with the signatures of the *Fn types. Each returns a status: 0, or a
 * vkerrno code (VKE_BAD_ARGS when the result does not fit the buffer,
 * VKE_BAD_USER when the user is unknown).
 *
 * State is process-wide and initialised on first use without a lock. */

#include <pwd.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The file name of the identity library inside VEK_SERVERDIR. */
#define VEK_IDLIB_NAME "libornid.so"

typedef int (*getVEKUserFn)(char *buf, size_t size);
typedef int (*getVEKUserByNameFn)(const char *name, char *buf, size_t size);
typedef int (*getVEKUserByUidFn)(uid_t uid, char *buf, size_t size);
typedef int (*getOSUserNameFn)(const char *vekName, char *buf, size_t size);
typedef int (*getOSUidFn)(const char *vekName, uid_t *uid);

/* The gate to the five operations. Each returns 0, or -1 with vkerrno set:
 * VKE_INTERNAL when the identity library is broken, otherwise the status of
 * the operation. Results are written to buf (size bytes, terminated). */
/* The cluster user name of the calling process (its real user id). */
int getVEKUser_(char *buf, size_t size);
/* The cluster user name for name. */
int getVEKUserByName_(const char *name, char *buf, size_t size);
/* The cluster user name for a user id. */
int getVEKUserByUid_(uid_t uid, char *buf, size_t size);
/* The operating-system account name for a cluster user name. */
int getOSUserName_(const char *vekName, char *buf, size_t size);
/* The operating-system user id for a cluster user name; *uid is (uid_t)-1
 * unless found. */
int getOSUid_(const char *vekName, uid_t *uid);

/* Domain-name mode (off at start): the default of getVEKUserByUid_ prefixes
 * the domain named by the environment variable VEK_EXECUTE_DOMAIN when that
 * is a user domain. Takes 0 or 1 and returns the previous setting; any
 * other argument returns 3 and changes nothing. */
int setUseDomainName_(int on);

/* The password-database entry of the account behind a cluster user name
 * (static storage of the C library), or null with vkerrno VKE_INTERNAL (the
 * name could not be mapped) or VKE_BAD_USER (no such account). */
struct passwd *getpwvekuser_(const char *vekName);

/* 1 when domain equals, without regard to case, one entry of
 * VEK_USER_DOMAIN; else 0 (also for a null domain or no user domains). */
int domainInUsrDomain_(const char *domain);

/* 1 when name has a backslash and the part before the first one (the name
 * is considered up to 79 characters) is a user domain; else 0. */
int isUsrInUsrDomain_(const char *name);

/* The part of name after its first backslash when name has one and its
 * domain is a user domain; otherwise name itself. Points into name. */
char *stripDomainFromUsrName(char *name);

/* The password-database entry for an account name, looked up a second time
 * when the first lookup finds nothing (directory services sometimes miss
 * the first time). Static storage of the C library; null when not found. */
struct passwd *getpwnamEnforceRetry(const char *name);

#ifdef __cplusplus
}
#endif

#endif
