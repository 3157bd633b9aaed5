/*
 * Opens, reads and parses a YAML file under one byte limit, and remembers the last failure printed
 * for each path. A read or parse failure is checked against that memory before it goes to standard
 * error. A success, or a file that cannot be opened, clears the path's entry, so the same failure
 * is printed again if it returns later.
 */
#include "instance/yaml_file.h"

#include <cstdio>
#include <map>
#include <string>

#include "common/guarded.h"
#include "common/text.h"
#include "platform/posix_io.h"

namespace pelorin {

namespace {

// The paths whose failure was last said, with that failure. A handful of
// files are ever read; the map is emptied should it grow past that.
constexpr std::size_t kRememberedPaths = 64;
Guarded<std::map<std::string, std::string>> g_said;

void say_once(const std::filesystem::path& path, const std::string& reason) {
  const std::string key = path.native();
  const bool changed = g_said.with([&](std::map<std::string, std::string>& said) {
    if (auto it = said.find(key); it != said.end() && it->second == reason) return false;
    // A full map is emptied even when this path is already in it; the other paths then have their
    // next failure printed again.
    if (said.size() >= kRememberedPaths) said.clear();
    said[key] = reason;
    return true;
  });
  if (!changed) return;
  const std::string line = path_text(path) + " is read as missing: " + reason + "\n";
  std::fputs(line.c_str(), stderr);
}

void forget(const std::filesystem::path& path) {
  g_said.with([&](std::map<std::string, std::string>& said) { said.erase(path.native()); });
}

}  // namespace

Result<yaml::Tree> read_yaml_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const std::optional<UniqueFd> fd = open_regular_file(path);
  if (!fd) {
    forget(path);
    return fail("not a regular file that can be opened");
  }
  Result<yaml::Tree> tree = fail("");
  if (Result<std::string> text = read_to_end(fd->get(), max_bytes))
    tree = yaml::parse(*text, max_bytes);
  else
    tree = fail(text.error());
  if (tree)
    forget(path);
  else
    say_once(path, tree.error());
  return tree;
}

}  // namespace pelorin
