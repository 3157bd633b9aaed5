/*
 * Works out the program's home directory and paths below it, and adds up the file sizes in its
 * tools cache. A non-empty PELORIN_HOME wins and is made absolute by text alone; otherwise
 * ".pelorin" is appended to a base from HOME, the user database, TMPDIR or /tmp, tried in that
 * order. The environment is read again at every call, so a later change of variable or working
 * directory can change the result. No directory is created here.
 */
#include "instance/home.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace pelorin {

namespace fs = std::filesystem;

namespace {

// "//" when `s` starts with exactly two slashes, "/" when it starts with one
// or with three or more, nothing when it is relative.
std::string_view root_of(std::string_view s) {
  if (s.empty() || s[0] != '/') return {};
  // POSIX lets exactly two leading slashes have a meaning of their own, so "//a" keeps both, while
  // "///a" has the root "/".
  if (s.size() >= 2 && s[1] == '/' && (s.size() == 2 || s[2] != '/')) return "//";
  return "/";
}

// Appends the components of `s` to `out`, leaving out empty and "." ones.
void append_components(std::string_view s, std::string& out) {
  // ".." components are kept, since folding them by text could name another directory when a
  // symbolic link is involved. Appending "a//./b/../c" to "/x" gives "/x/a/b/../c".
  size_t i = 0;
  while (i <= s.size()) {
    size_t end = s.find('/', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(i, end - i);
    if (!part.empty() && part != ".") {
      // No separator is added after a root, or "/" would turn into "//".
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    // After the last component this passes size(), which ends the loop.
    i = end + 1;
  }
}

std::optional<std::string> user_database_home() {
  // sysconf() returns -1 when there is no fixed limit, so the size is only a first guess.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    // The buffer doubles while it is too small, until it has reached 1 MiB; after that ERANGE
    // counts as failure.
    if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    // pw_dir points into buf, so the text is copied before the buffer goes.
    return std::string(found->pw_dir);
  }
}

}  // namespace

fs::path absolute_home_value(std::string_view value, const std::optional<std::string>& cwd) {
  std::string out;
  if (value.starts_with('/')) {
    out = root_of(value);
  } else {
    // Without a working directory a relative value is returned unchanged and stays relative.
    if (!cwd) return fs::path(std::string(value));
    out = root_of(*cwd);
    append_components(*cwd, out);
  }
  append_components(value, out);
  // append_components() drops a trailing slash, so it is put back: "data/" under "/srv" gives
  // "/srv/data/".
  if (value.ends_with('/') && !out.ends_with('/')) out += '/';
  return fs::path(std::move(out));
}

// An empty value counts as unset at each step. The chosen one is used as written, so a relative
// HOME gives a relative base.
fs::path home_base(const char* home_env, const std::optional<std::string>& user_db_home, const char* tmpdir_env) {
  if (home_env && *home_env) return fs::path(home_env);
  if (user_db_home && !user_db_home->empty()) return fs::path(*user_db_home);
  if (tmpdir_env && *tmpdir_env) return fs::path(tmpdir_env);
  return fs::path("/tmp");
}

fs::path pelorin_home() {
  if (const char* v = std::getenv("PELORIN_HOME"); v && *v) {
    std::string_view value(v);
    std::optional<std::string> cwd;
    if (!value.starts_with('/')) {
      std::error_code ec;
      fs::path here = fs::current_path(ec);
      if (!ec) cwd = here.native();
    }
    return absolute_home_value(value, cwd);
  }
  const char* home = std::getenv("HOME");
  std::optional<std::string> db_home;
  if (!home || !*home) db_home = user_database_home();
  return home_base(home, db_home, std::getenv("TMPDIR")) / ".pelorin";
}

fs::path desktop_instance_dir() { return pelorin_home() / "instances" / "desktop"; }

fs::path config_yaml_path() { return desktop_instance_dir() / "data" / "config.yaml"; }

// Walks the tree with a stack of its own instead of recursion. Folders that cannot be opened add
// nothing, and a file with several hard links counts once per name found.
std::uint64_t tools_cache_size() {
  std::uint64_t total = 0;
  std::vector<std::string> stack{(pelorin_home() / "tools" / "cache").native()};
  bool root = true;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    // Only the cache folder itself may be reached through a link; below it a
    // directory that was swapped for a link since it was listed is not entered.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW);
    root = false;
    int fd = ::open(dir.c_str(), flags);
    if (fd < 0) continue;
    DIR* listing = ::fdopendir(fd);
    // Once fdopendir() succeeds the listing owns fd and closedir() closes it; after a failure fd
    // is still ours to close.
    if (!listing) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(listing)) {
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      struct stat st {};
      bool have_stat = false;
      // Some file systems do not report the type in the listing, so it has to be looked up.
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        if (S_ISDIR(st.st_mode))
          type = DT_DIR;
        else if (S_ISREG(st.st_mode))
          type = DT_REG;
        else
          continue;
      }
      if (type == DT_DIR) {
        stack.push_back(dir + "/" + std::string(name));
      } else if (type == DT_REG) {
        if (!have_stat && ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The type is checked again because the entry may have been replaced since it was listed.
        if (S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
      }
    }
    ::closedir(listing);
  }
  return total;
}

}  // namespace pelorin
