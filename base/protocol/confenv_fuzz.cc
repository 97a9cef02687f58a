// Feeds arbitrary bytes to the vek.conf reader as a file: whatever the
// content, reading must neither crash nor leak, and every table value it
// leaves must be a terminated text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/protocol/conf_params.h"
#include "base/protocol/confenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static char path[] = "/tmp/confenv_fuzz.XXXXXX";
  static int fd = mkstemp(path);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  struct config_param user[] = {{"VEK_MASTER_LIST", nullptr}, {"VKB_SHAREDIR", nullptr},
                                {"ORN_WORKDIR", nullptr}, {nullptr, nullptr}};
  readfileconfenv(vekParams, user, path, nullptr);
  for (struct config_param *t : {vekParams, user}) {
    for (struct config_param *p = t; p->name != nullptr; ++p) {
      if (p->value != nullptr && std::strlen(p->value) > 4096) std::abort();
      std::free(p->value);
      p->value = nullptr;
    }
  }
  return 0;
}
