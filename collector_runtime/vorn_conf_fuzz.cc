// Feeds arbitrary bytes to the vorn.conf reader: every field must stay
// terminated and within its array whatever the file holds.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "collector_runtime/collector_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int fd = [] {
    // The reader prints warnings for unknown keys; keep the fuzzer quiet.
    std::freopen("/dev/null", "w", stdout);
    return memfd_create("vorn.conf", 0);
  }();
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  std::memset(&collector_config, 0, sizeof collector_config);
  config_defaults();
  read_database_config(path);
  // Every text field is terminated inside its array.
  const char *fields[] = {collector_config.db_host,     collector_config.db_database, collector_config.db_user,
                          collector_config.db_pass,     collector_config.db_pollerid, collector_config.db_pollerids,
                          collector_config.log_file,    collector_config.daemon_user, collector_config.metrics_file};
  const size_t sizes[] = {sizeof collector_config.db_host,     sizeof collector_config.db_database,
                          sizeof collector_config.db_user,     sizeof collector_config.db_pass,
                          sizeof collector_config.db_pollerid, sizeof collector_config.db_pollerids,
                          sizeof collector_config.log_file,    sizeof collector_config.daemon_user,
                          sizeof collector_config.metrics_file};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
    if (memchr(fields[i], '\0', sizes[i]) == nullptr) __builtin_trap();
  return 0;
}
