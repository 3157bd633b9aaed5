// tools_cache_size on a download cache of 100,000 files in 1,000 folders,
// against `du -sb` on the same tree. The files are sparse (sizes set without
// writing data), so the tree costs inodes but hardly any disk space. Prints
// the best of five runs of each and checks the total against the sizes made.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "instance/home.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

// Builds the tree below `cache` and answers the total of the file sizes.
std::uint64_t make_cache(const fs::path& cache) {
  std::uint64_t total = 0;
  std::uint64_t seed = 12345;
  for (int d = 0; d < kFolders; ++d) {
    // Nest some folders so that the walk goes deeper than one level.
    const fs::path folder = cache / ("pkg-" + std::to_string(d % 50)) / ("v" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::uint64_t size = (seed >> 33) % (8 << 20);
      const fs::path file = folder / ("part-" + std::to_string(f));
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 0;
      ::close(fd);
      total += size;
    }
  }
  return total;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelorin-bench-cache-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path home = tmpl;
  const fs::path cache = home / "tools" / "cache";
  setenv("PELORIN_HOME", home.c_str(), 1);

  int status = 0;
  const std::uint64_t expected = make_cache(cache);
  if (expected == 0) {
    std::printf("cannot build the cache tree in %s\n", home.c_str());
    status = 1;
  } else {
    double best_walk = 1e9, best_du = 1e9;
    std::uint64_t walked = 0;
    std::string du_total = "?";
    for (int round = 0; round < 5; ++round) {
      auto start = Clock::now();
      walked = pelorin::tools_cache_size();
      best_walk = std::min(best_walk, seconds_since(start));

      pelorin::ProcessSpec du;
      du.program = "du";
      du.args = {"-sb", cache.string()};
      start = Clock::now();
      auto out = pelorin::run_to_end(du);
      best_du = std::min(best_du, seconds_since(start));
      if (out && out->status.code == 0) du_total = out->out.substr(0, out->out.find_first_of(" \t"));
    }
    std::printf("cache walk: %d files in %d folders, best of 5 (warm)\n", kFolders * kFilesPerFolder, kFolders);
    std::printf("%-18s %12s %20s\n", "", "seconds", "bytes");
    std::printf("%-18s %12.4f %20llu\n", "tools_cache_size", best_walk, static_cast<unsigned long long>(walked));
    std::printf("%-18s %12.4f %20s   (counts folders too)\n", "du -sb", best_du, du_total.c_str());
    std::printf("walk/du: %.2f\n", best_walk / best_du);
    if (walked != expected) {
      std::printf("FAILED: the walk counted %llu bytes, the files hold %llu\n", static_cast<unsigned long long>(walked),
                  static_cast<unsigned long long>(expected));
      status = 1;
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}
