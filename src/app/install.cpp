/*
 * Installs and starts the desktop instance by running the control tool, after choosing a web port
 * and a debug port. A port has to pass two tests: no other known installation is configured to use
 * it, which covers stopped ones, and it can be bound right now, which covers unrelated programs.
 * The install-pending marker is set before the first run that changes anything and cleared only
 * after the start has succeeded, so a failed install or start leaves it in place.
 */
#include "app/install.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "common/text.h"
#include "common/yaml_tree.h"
#include "instance/deployment.h"
#include "instance/home.h"
#include "instance/yaml_file.h"
#include "plctl/envelope.h"
#include "plctl/runner.h"

namespace pelorin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint16_t kReservedPorts[] = {5400, 5401, 5410};
constexpr unsigned kCandidates = 200;

// The JSON library stores unsigned and signed integers apart, and its integer test is true for
// both, so the unsigned case goes first. The range is checked before narrowing: 70000 gives none
// instead of wrapping to 4464.
std::optional<std::uint16_t> json_port(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n < 65536) return static_cast<std::uint16_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n < 65536) return static_cast<std::uint16_t>(n);
  }
  return std::nullopt;
}

// A port written as an integer scalar of any tag but text: quoted and
// string-tagged scalars are texts.
std::optional<std::uint16_t> yaml_port(const yaml::Node& node) {
  if (node.kind != yaml::Kind::Scalar || node.tag == yaml::kQuotedTag || node.tag == "tag:yaml.org,2002:str")
    return std::nullopt;
  return yaml::port_from_text(node.text);
}

std::optional<std::uint16_t> native_debug_port(const fs::path& dir) {
  // Another installation's file: whatever sits there must not stall the search.
  const Result<yaml::Tree> tree = read_yaml_file(dir / "deployment.yaml", kMaxRecordBytes);
  if (!tree || tree->documents().empty()) return std::nullopt;
  const auto port = tree->find(tree->documents().front(), "native_debug_port");
  return port ? yaml_port((*tree)[*port]) : std::nullopt;
}

// Binds a listening socket for a moment; true when the address was free.
bool can_listen(in_addr_t address, std::uint16_t port) {
  // Close-on-exec keeps a child process started meanwhile on another thread from inheriting the
  // socket and holding the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets the bind succeed while old connections on the port are still in TIME_WAIT; a socket that
  // is listening there still makes the probe fail.
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  const bool ok =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, SOMAXCONN) == 0;
  ::close(fd);
  return ok;
}

// The path's components, with repeated separators, non-leading "." and a
// trailing separator not counting.
std::vector<std::string> components(const std::string& p) {
  // "/a//b/./c/" gives "/", "a", "b", "c". A ".." is kept as it stands, since dropping it without
  // asking the file system could name another directory when links are involved.
  std::vector<std::string> out;
  if (p.starts_with('/')) out.push_back("/");
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string piece = p.substr(start, end - start);
    // "." counts only as the very first piece of a relative path.
    if (!piece.empty() && (piece != "." || start == 0)) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> args_then(std::vector<std::string> head, std::initializer_list<std::string> tail) {
  head.insert(head.end(), tail);
  return head;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  // Canonical paths have their links resolved, but both directories must exist for that. Otherwise
  // only the spelling is compared, so "/x/desktop/" still equals "/x/desktop".
  if (!ea && !eb) return components(ca.native()) == components(cb.native());
  return a.native() == b.native() || components(a.native()) == components(b.native());
}

std::vector<std::uint16_t> ports_in_use(const json& list_data, const fs::path& desktop_dir) {
  // The reserved ports are in the result even when the listing is malformed.
  std::vector<std::uint16_t> used(std::begin(kReservedPorts), std::end(kReservedPorts));
  if (!list_data.is_object()) return used;
  const auto instances = list_data.find("instances");
  if (instances == list_data.end() || !instances->is_array()) return used;
  for (const json& entry : *instances) {
    if (!entry.is_object()) continue;
    const auto dir = entry.find("dir");
    const bool has_dir = dir != entry.end() && dir->is_string();
    // The desktop instance's own ports are not counted against it, so a repeated install may
    // choose them again if they can be bound.
    if (has_dir && same_path(dir->get<std::string>(), desktop_dir)) continue;
    // An entry without a usable `dir` still contributes its port; only the debug port needs the
    // directory.
    if (const auto port = entry.find("port"); port != entry.end())
      if (auto p = json_port(*port)) used.push_back(*p);
    if (has_dir)
      if (auto p = native_debug_port(dir->get<std::string>())) used.push_back(*p);
  }
  return used;
}

std::optional<std::uint16_t> find_free_port(std::uint16_t base, const std::vector<std::uint16_t>& used) {
  // The counter is wider than a port, so it can pass 65535 and end the loop; a 16-bit one would
  // wrap to 0.
  for (unsigned candidate = base; candidate < base + kCandidates && candidate <= 65535; ++candidate) {
    const auto port = static_cast<std::uint16_t>(candidate);
    if (std::find(used.begin(), used.end(), port) != used.end()) continue;
    if (!can_listen(INADDR_ANY, port)) continue;
    if (!can_listen(INADDR_LOOPBACK, port)) continue;
    return port;
  }
  return std::nullopt;
}

Status_ install_desktop_instance(App& app) {
  const fs::path dir = desktop_instance_dir();
  const std::string dir_text = path_text(dir);

  // The listing only improves the choice: if it fails, the install goes on with the reserved ports
  // alone.
  std::vector<std::uint16_t> used(std::begin(kReservedPorts), std::end(kReservedPorts));
  if (auto listed = run_plctl(app.shell, "list", {"list"})) {
    used = ports_in_use(*listed, dir);
  } else {
    // The listing's failure is dropped, and so is any step it named.
    (void)take_failed_step();
  }

  const auto web = find_free_port(kWebPortBase, used);
  if (!web) return fail("no free port near 5300");
  // The two search ranges overlap (5300 to 5499 and 5401 to 5600), so the debug search must not be
  // offered the web port.
  used.push_back(*web);
  const auto debug = find_free_port(kDebugPortBase, used);
  if (!debug) return fail("no free port near 5401");

  // The exit clean-up reads this marker: if it is still set and a deployment record exists,
  // autostart is disabled after the server is stopped.
  set_install_pending(dir, true);
  auto installed = run_plctl(app.shell, "install",
                             args_then(plctl_args("install"), {"--driver", "native", "--name", "desktop", "--yes",
                                                               "--port", std::to_string(*web), "--plugin-debug-port",
                                                               std::to_string(*debug), "--verbose"}));
  if (!installed) return fail(installed.error());

  // Runs between install and start; its failure does not stop the flow.
  if (!run_plctl(app.shell, "install", {"autostart", "disable", "--dir", dir_text})) {
    // Ignored, so its step must not be blamed for a later failure.
    (void)take_failed_step();
  }

  auto started = run_plctl(app.shell, "install", plctl_args("start"));
  if (!started) return fail(started.error());

  set_install_pending(dir, false);
  return {};
}

}  // namespace pelorin
