// The credential of the calling process for requests that need no external
// authentication: real user and group id, the account name of the real user
// id, kind 0 with the value 0, options 0 (the encoder adds its own bit).
//
// The account name comes straight from the password database; mapping through
// an identity library is done by the identity layer once it exists.
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/protocol/auth.h"
#include "base/runtime/vkerrno.h"

extern "C" int authWithoutQverify_(struct vekAuth *auth) {
  if (auth == nullptr) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  std::memset(auth, 0, sizeof *auth);
  auth->uid = static_cast<int>(getuid());

  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd *found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    vkerrno = VKE_BAD_USER;
    return -1;
  }
  if (std::strlen(found->pw_name) >= VEK_AUTH_NAME_SIZE) {
    vkerrno = VKE_BAD_ARGS;  // the name does not fit the credential
    return -1;
  }
  std::strcpy(auth->userName, found->pw_name);
  auth->gid = static_cast<int>(getgid());
  auth->kind = 0;
  auth->k.value = 0;
  auth->options = 0;
  return 0;
}
