/*
 * Finds the launcher's data and program folders from the environment, the user database and /proc,
 * without creating anything.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace pelorin {

namespace {
// An empty HOME counts as unset; an empty path means that no home was found.
std::filesystem::path user_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}
}  // namespace

Result<std::filesystem::path> app_data_dir_for(const std::string& identifier) {
  // A relative value is ignored, as it would change meaning with the working directory.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && x[0] == '/')
    return std::filesystem::path(x) / identifier;
  auto home = user_home();
  if (home.empty()) return fail("no app data directory: the home directory is unknown");
  return home / ".local" / "share" / identifier;
}

Result<std::filesystem::path> current_executable_dir() {
  std::error_code ec;
  // The link names the running binary itself: `/opt/x/bin/app` gives `/opt/x/bin`.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  if (!exe.has_parent_path()) return fail("the executable has no parent directory");
  return exe.parent_path();
}

}  // namespace pelorin
