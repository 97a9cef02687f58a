#include "collector_runtime/run_metrics.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector_runtime/collector_config.h"
#include "collector_runtime/run_metrics_testing.h"
#include "collector_runtime/vorn_log.h"

namespace {

// Process-wide figures of this run, filled by the hooks in the database layer
// and the refresh code from process start to exit.
struct RunFigures {
  std::string path;  // expanded Metrics_File; empty while the file is off
  double start_time = 0;
  long statements = 0;
  long statements_failed = 0;
  std::vector<std::pair<std::string, long>> records;  // by table, in first-seen order
};
RunFigures g_figures;

// The previous file is only read for one number; a larger file is not ours.
constexpr size_t kMaxPreviousSize = 64 * 1024;
constexpr int kTempNameAttempts = 16;
constexpr std::string_view kSuccessMetric = "tessard_last_success_timestamp_seconds";

long &records_of(std::string_view table) {
  for (auto &entry : g_figures.records)
    if (entry.first == table) return entry.second;
  return g_figures.records.emplace_back(std::string(table), 0).second;
}

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  // Keeps errno: it is read after the descriptor goes out of scope.
  ~Fd() {
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    errno = saved;
  }
};

// The success time recorded for clusterid in the text of the file the last
// run left, or a negative value.
double success_in(std::string_view text, int clusterid) {
  const std::string key = std::string(kSuccessMetric) + "{cluster=\"" + std::to_string(clusterid) + "\"} ";
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    const std::string value(line.substr(key.size()));
    char *stop = nullptr;
    const double t = std::strtod(value.c_str(), &stop);
    return stop != value.c_str() && *stop == '\0' && std::isfinite(t) && t >= 0 ? t : -1;
  }
  return -1;
}

// The success time of the file at base in dirfd. The file is read only when
// it is a regular file reached without a symbolic link.
double previous_success(int dirfd, const std::string &base, int clusterid) {
  Fd f(::openat(dirfd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return -1;
  struct stat st{};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxPreviousSize)
    return -1;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return success_in(text, clusterid);
}

void append_metric(std::string &out, const char *name, const char *help, const std::string &labels,
                   const char *value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
  if (value == nullptr) return;
  out += name;
  out += '{' + labels + "} ";
  out += value;
  out += '\n';
}

std::string render(int clusterid, int exit_status, double start_time, double end_time, double last_success) {
  const std::string cluster = "cluster=\"" + std::to_string(clusterid) + "\"";
  char num[64];
  std::string out;
  std::snprintf(num, sizeof num, "%.3f", last_success);
  append_metric(out, "tessard_last_success_timestamp_seconds",
                "End of the last complete run (exit status 0), in seconds since the epoch.", cluster,
                last_success >= 0 ? num : nullptr);
  std::snprintf(num, sizeof num, "%.3f", end_time);
  append_metric(out, "tessard_last_run_timestamp_seconds", "End of the last run, complete or not.", cluster, num);
  std::snprintf(num, sizeof num, "%.3f", end_time - start_time);
  append_metric(out, "tessard_run_duration_seconds", "Duration of the last run.", cluster, num);
  std::snprintf(num, sizeof num, "%d", exit_status);
  append_metric(out, "tessard_exit_status", "Exit status of the last run: 0 complete, 255 refused or failed.",
                cluster, num);
  append_metric(out, "tessard_records", "Rows the last run collected, by table.", cluster, nullptr);
  for (const auto &[table, count] : g_figures.records)
    out += "tessard_records{" + cluster + ",table=\"" + table + "\"} " + std::to_string(count) + "\n";
  std::snprintf(num, sizeof num, "%ld", g_figures.statements);
  append_metric(out, "tessard_statements", "Statements the last run sent to the database.", cluster, num);
  std::snprintf(num, sizeof num, "%ld", g_figures.statements_failed);
  append_metric(out, "tessard_statements_failed",
                "Statements of the last run that failed after the database layer's retries.", cluster, num);
  return out;
}

bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A fresh name in the target's directory, hidden from collectors that read
// every *.prom file there.
std::string temp_name(const std::string &base) {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
    r = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(std::time(nullptr)) ^
        reinterpret_cast<uintptr_t>(&r);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016" PRIx64, r);
  return "." + base + suffix + ".tmp";
}

// Writes the figures to a new file beside path and renames it over path, so
// a reader sees the old or the new contents, never a part. The temporary
// file is created with O_EXCL and O_NOFOLLOW: a name planted in the
// directory (a symbolic link included) is never written through. A symbolic
// link at path itself is replaced, not followed.
int write_metrics(const std::string &path, int clusterid, int exit_status, double start_time, double end_time) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    errno = EISDIR;
    return -1;
  }
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.fd < 0) return -1;

  const double last_success = exit_status == 0 ? end_time : previous_success(dirfd.fd, base, clusterid);
  const std::string text = render(clusterid, exit_status, start_time, end_time, last_success);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    tmp = temp_name(base);
    fd = ::openat(dirfd.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  Fd file(fd);
  // Readable by the monitoring agent whatever the run's umask.
  bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  if (ok) {
    ok = ::close(file.fd) == 0;
    file.fd = -1;
  }
  if (ok) ok = ::renameat(dirfd.fd, tmp.c_str(), dirfd.fd, base.c_str()) == 0;
  if (ok) return 0;
  const int saved = errno;
  ::unlinkat(dirfd.fd, tmp.c_str(), 0);
  errno = saved;
  return -1;
}

std::string expand_path(const char *pattern, int clusterid) {
  std::string out;
  for (const char *p = pattern; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'i') {
      out += std::to_string(clusterid);
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Memory ran out while the figures were kept or written: the file is left
// as it was (figures that missed a count would mislead) and the run goes on.
void give_up_metrics() {
  if (g_figures.path.empty()) return;
  vorn_log("WARNING: TESSARD: Unable to write the metrics file [%s]: %s", g_figures.path.c_str(),
           std::strerror(ENOMEM));
  g_figures.path.clear();
}

void write_at_exit(int status, void *) try {
  if (g_figures.path.empty()) return;
  const double end_time = get_time_as_double();
  const int exit_status = status & 0xff;  // what the parent sees for exit(-1)
  if (write_metrics(g_figures.path, collector_config.clusterid, exit_status, g_figures.start_time, end_time) != 0) {
    const int err = errno;
    vorn_log("WARNING: TESSARD: Unable to write the metrics file [%s]: %s", g_figures.path.c_str(),
             std::strerror(err));
  }
} catch (const std::bad_alloc &) {
  give_up_metrics();
}

}  // namespace

void run_metrics_start(double start_time) try {
  const struct collector_config &cfg = collector_config;
  if (cfg.metrics_file[0] == '\0' || !g_figures.path.empty()) return;
  g_figures.path = expand_path(cfg.metrics_file, cfg.clusterid);
  g_figures.start_time = start_time;
  if (::on_exit(write_at_exit, nullptr) != 0) {
    vorn_log("WARNING: TESSARD: Unable to arm the metrics file [%s]", g_figures.path.c_str());
    g_figures.path.clear();
  }
} catch (const std::bad_alloc &) {
  vorn_log("WARNING: TESSARD: Unable to arm the metrics file [%s]", collector_config.metrics_file);
  g_figures.path.clear();
}

void run_metrics_count_statement(int ok) {
  ++g_figures.statements;
  if (!ok) ++g_figures.statements_failed;
}

void run_metrics_count_table(const char *table) try {
  records_of(table);
} catch (const std::bad_alloc &) {
  give_up_metrics();
}

void run_metrics_count_row(const char *table) try {
  ++records_of(table);
} catch (const std::bad_alloc &) {
  give_up_metrics();
}

namespace vorn::run_metrics_testing {

void Reset() { g_figures = RunFigures{}; }

std::string ExpandPath(const char *pattern, int clusterid) { return expand_path(pattern, clusterid); }

double SuccessIn(std::string_view text, int clusterid) { return success_in(text, clusterid); }

int Write(const std::string &path, int clusterid, int exit_status, double start_time, double end_time) {
  return write_metrics(path, clusterid, exit_status, start_time, end_time);
}

}  // namespace vorn::run_metrics_testing
