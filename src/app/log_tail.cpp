#include "app/log_tail.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "instance/home.h"
#include "platform/posix_io.h"

namespace pelorin {

std::filesystem::path server_log_path() { return desktop_instance_dir() / "logs" / "pelorin.log"; }

std::string log_tail(const std::filesystem::path& log, std::uint64_t lines) {
  // Only a regular file is read: a FIFO or a device in the log's place would
  // hold the caller (the main thread) indefinitely.
  auto fd = open_regular_file(log);
  if (!fd) return {};
  struct stat st {};
  const std::uint64_t size =
      ::fstat(fd->get(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint64_t start = size > kLogTailWindow ? size - kLogTailWindow : 0;
  if (::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET) < 0) return {};
  // At most the window, also when the file grows while it is read.
  std::string text = lossy_utf8(read_up_to(fd->get(), kLogTailWindow));
  if (text.empty() || lines == 0) return {};

  // Lines end at "\n"; a final "\n" ends the last line and starts none.
  const std::size_t end = text.back() == '\n' ? text.size() - 1 : text.size();
  // The last `lines` lines begin right after the lines-th feed counted back
  // from the end, or at the start when there are not that many.
  std::size_t from = 0;
  std::uint64_t feeds = 0;
  for (std::size_t i = end; i > 0; --i) {
    if (text[i - 1] == '\n' && ++feeds == lines) {
      from = i;
      break;
    }
  }
  // The kept lines moved to the front in place, each "\r" that stands right
  // before a "\n" (also before the dropped final one) left out.
  std::size_t out = 0;
  for (std::size_t i = from; i < end; ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[out++] = text[i];
  }
  text.resize(out);
  return text;
}

std::string log_tail(std::uint64_t lines) { return log_tail(server_log_path(), lines); }

}  // namespace pelorin
