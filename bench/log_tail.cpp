// log_tail on a 1 GiB log: a sparse file of 1 GiB whose last megabyte holds
// log lines. Prints the time per call and the bytes each call reads (from
// /proc/self/io), against one plain read of the whole file; a call must read
// at most its 64 KiB window, whatever the size of the file.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/log_tail.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
constexpr std::uint64_t kLines = 1 << 20;  // bytes of real lines at the end

// Bytes this process has read through read() and friends so far.
long long bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

bool make_log(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(kSize - kLines)) == 0 &&
            ::lseek(fd, 0, SEEK_END) == static_cast<off_t>(kSize - kLines);
  std::string chunk;
  for (std::uint64_t written = 0, n = 0; ok && written < kLines; ++n) {
    char line[128];
    const int len = std::snprintf(line, sizeof line, "2025-01-01T00:00:00Z INFO request %08llu handled in 3 ms\n",
                                  static_cast<unsigned long long>(n));
    const std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(len), kLines - written);
    chunk.assign(line, take);
    ok = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    written += take;
  }
  return ::close(fd) == 0 && ok;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelorin-bench-log-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const fs::path log = dir / "pelorin.log";
  int status = 0;
  if (!make_log(log)) {
    std::printf("cannot create the 1 GiB sparse log in %s\n", dir.c_str());
    status = 1;
  } else {
    std::printf("log_tail on a 1 GiB log (sparse, 1 MiB of lines at its end)\n");
    std::printf("%8s %10s %14s %16s\n", "lines", "calls", "us per call", "bytes per call");
    for (std::uint64_t lines : {1ULL, 120ULL, 200ULL, 100000ULL}) {
      const int calls = 2000;
      std::size_t total = 0;
      const long long before = bytes_read();
      const auto start = Clock::now();
      for (int i = 0; i < calls; ++i) total += pelorin::log_tail(log, lines).size();
      const double s = seconds_since(start);
      const long long per_call = (bytes_read() - before) / calls;
      std::printf("%8llu %10d %14.1f %16lld\n", static_cast<unsigned long long>(lines), calls, s / calls * 1e6,
                  per_call);
      if (total == 0 || per_call > static_cast<long long>(pelorin::kLogTailWindow)) status = 1;
    }
    // The cost that is avoided: one read of the whole file.
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      static char buf[1 << 20];
      const auto start = Clock::now();
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      std::printf("reading the whole file once: %.3f s\n", seconds_since(start));
      ::close(fd);
    }
    if (status) std::printf("FAILED: a call read more than its 64 KiB window or returned nothing\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
