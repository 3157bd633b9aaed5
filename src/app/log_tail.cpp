#include "app/log_tail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "common/text.h"
#include "instance/home.h"
#include "platform/file_read.h"

namespace pelorin {

std::filesystem::path server_log_path() { return desktop_instance_dir() / "logs" / "pelorin.log"; }

std::string log_tail(const std::filesystem::path& log, std::uint64_t lines) {
  // Only a regular file is read: a FIFO or a device in the log's place would
  // hold the caller (the main thread) indefinitely.
  auto fd = open_regular_file(log);
  if (!fd) return {};
  struct stat st {};
  const std::uint64_t size = ::fstat(fd->get(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint64_t start = size > kLogTailWindow ? size - kLogTailWindow : 0;
  if (::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET) < 0) return {};
  // At most the window, also when the file grows while it is read.
  const std::string text = lossy_utf8(read_up_to(fd->get(), kLogTailWindow));

  std::vector<std::string_view> found;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    found.push_back(line);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  const std::size_t keep = lines < found.size() ? static_cast<std::size_t>(lines) : found.size();
  const std::size_t first = found.size() - keep;
  std::string out;
  for (std::size_t i = first; i < found.size(); ++i) {
    if (i > first) out += '\n';
    out += found[i];
  }
  return out;
}

std::string log_tail(std::uint64_t lines) { return log_tail(server_log_path(), lines); }

}  // namespace pelorin
