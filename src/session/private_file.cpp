#include "session/private_file.h"

#include <system_error>

#include "platform/posix_io.h"

namespace pelorin {

std::filesystem::path private_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("tmp");
  return temp;
}

Status_ write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  const std::filesystem::path temp = private_temp_path(path);

  // A link planted at the temporary name must not redirect the credential
  // somewhere else; a left-over file there is reused and made private.
  return write_then_rename(temp, path, bytes, 0600, Leftover::Reuse);
}

}  // namespace pelorin
