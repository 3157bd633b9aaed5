/*
 * Decides whether an instance directory holds a usable installation and supplies the desktop
 * instance's endpoint. The text of deployment.yaml becomes a YAML tree, and its known fields
 * become a Record; one bad or repeated known field voids the whole record. A record on disk counts
 * only beside a .plctl-managed file and when it is not marked uninstalled, and the readiness check
 * also requires that no install-pending marker exists. Setting and testing that marker both go
 * through the same path function, so they agree on its place however the directory is spelled.
 */
#include "instance/deployment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/text.h"
#include "common/yaml_tree.h"
#include "instance/home.h"
#include "instance/yaml_file.h"

namespace pelorin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// A port written as a plain or !!int scalar.
std::optional<std::uint16_t> port_value(const yaml::Node& node) {
  // Quoted text carries the "!" tag, so a port written as "8080" in quotes is refused, while a
  // plain 8080 is read.
  if (node.kind != yaml::Kind::Scalar || (node.tag != yaml::kPlainTag && node.tag != kIntTag)) return std::nullopt;
  return yaml::port_from_text(node.text);
}

// The YAML 1.1 booleans in their three spellings each (true, True, TRUE...).
std::optional<bool> bool_value(const yaml::Node& node) {
  if (node.kind != yaml::Kind::Scalar || (node.tag != yaml::kPlainTag && node.tag != kBoolTag)) return std::nullopt;
  // The words must stay in lower-case ASCII letters, because the capital forms below are computed
  // from them by offset.
  static constexpr std::pair<std::string_view, bool> kWords[] = {
      {"y", true},  {"yes", true}, {"true", true},   {"on", true},
      {"n", false}, {"no", false}, {"false", false}, {"off", false},
  };
  const std::string& t = node.text;
  for (const auto& [word, value] : kWords) {
    // Lengths are compared first so that the two capital forms are built only for a word that can
    // match. For "yes" the accepted texts are "yes", "Yes" and "YES"; "yEs" matches none.
    if (t.size() != word.size()) continue;
    std::string title(word), upper(word);
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    if (t == word || t == title || t == upper) return value;
  }
  return std::nullopt;
}

// The text of any scalar; a null has no text and is not accepted.
std::optional<std::string> text_value(const yaml::Node& node) {
  // The tag is not looked at, so an unquoted version 1.10 is kept as the text "1.10" and loses no
  // trailing zero.
  if (node.kind != yaml::Kind::Scalar) return std::nullopt;
  return node.text;
}

// One of the record's fields: read once, a second occurrence spoils the record.
template <class T>
struct Field {
  bool seen = false;
  std::optional<T> value;
  // False means either a second occurrence or a value that could not be read; record_from() gives
  // up on both.
  bool take(std::optional<T> v) {
    if (seen) return false;
    seen = true;
    value = std::move(v);
    return value.has_value();
  }
};

std::optional<Record> record_from(const yaml::Tree& tree, yaml::NodeId root) {
  // An empty document stands for an empty mapping, which lacks the port.
  const yaml::Node& map = tree[root];
  if (map.kind != yaml::Kind::Mapping) return std::nullopt;
  Field<std::uint16_t> port;
  Field<std::string> endpoint, core_version;
  Field<bool> uninstalled;
  for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
    const yaml::Node& k = tree[map.children[i]];
    const yaml::Node& v = tree[map.children[i + 1]];
    // Keys that are not scalars are passed over, as are unknown names further down, so extra
    // entries do not spoil a record.
    if (k.kind != yaml::Kind::Scalar) continue;
    bool ok = true;
    if (k.text == "port")
      ok = port.take(port_value(v));
    else if (k.text == "endpoint")
      ok = endpoint.take(text_value(v));
    else if (k.text == "core_version")
      ok = core_version.take(text_value(v));
    else if (k.text == "uninstalled")
      ok = uninstalled.take(bool_value(v));
    if (!ok) return std::nullopt;
  }
  // Only `uninstalled` may be absent, and then counts as false. When present it must be a readable
  // boolean, since a bad one has already ended the loop.
  if (!port.value || !endpoint.value || !core_version.value) return std::nullopt;
  return Record{*port.value, std::move(*endpoint.value), std::move(*core_version.value),
                uninstalled.value.value_or(false)};
}

std::optional<Record> record_from(const Result<yaml::Tree>& tree) {
  // A stream with no document or with several is not a record; the size check also makes front()
  // valid.
  if (!tree || tree->documents().size() != 1) return std::nullopt;
  return record_from(*tree, tree->documents().front());
}

}  // namespace

std::optional<Record> parse_deployment(std::string_view text) {
  return record_from(yaml::parse(text, kMaxRecordBytes));
}

std::optional<Record> read_deployment(const fs::path& instance_dir) {
  std::error_code ec;
  // With an error code passed in, a missing file or a failed lookup yields false instead of an
  // exception.
  if (!fs::is_regular_file(instance_dir / ".plctl-managed", ec)) return std::nullopt;
  std::optional<Record> record = record_from(read_yaml_file(instance_dir / "deployment.yaml", kMaxRecordBytes));
  if (!record || record->uninstalled) return std::nullopt;
  return record;
}

// Works on the text of the path, so the directory need not exist. The marker normally lies beside
// the directory: "/a/desktop/./" is trimmed to "/a/desktop" and gives
// "/a/desktop.install-pending".
fs::path install_marker_path(const fs::path& instance_dir) {
  constexpr std::string_view kSuffix = ".install-pending";
  // The last component, ignoring trailing separators and "." components.
  std::string s = instance_dir.native();
  for (;;) {
    // The size test keeps the root "/" from being trimmed to an empty path.
    if (s.size() > 1 && s.back() == '/') {
      s.pop_back();
    } else if (s == ".") {
      s.clear();
    } else if (s.ends_with("/.")) {
      s.pop_back();
    } else {
      break;
    }
  }
  size_t slash = s.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(s) : std::string_view(s).substr(slash + 1);
  // The root, "." and a path ending in ".." leave no name to extend, so the marker goes inside the
  // directory instead.
  if (name.empty() || name == "..") return instance_dir / std::string(kSuffix);
  // `name` is a view into `s`, so the marker is built in a new string and `s` stays untouched.
  std::string marker = s.substr(0, s.size() - name.size());
  marker += lossy_utf8(name);
  marker += kSuffix;
  return fs::path(std::move(marker));
}

bool install_pending(const fs::path& instance_dir) {
  struct stat st {};
  // Existence alone is the signal: whatever kind of file is found counts, and its content is not
  // read.
  return ::stat(install_marker_path(instance_dir).c_str(), &st) == 0;
}

std::optional<Record> deployment_if_ready(const fs::path& instance_dir) {
  // While the marker exists the record is not even read, however complete it may look.
  if (install_pending(instance_dir)) return std::nullopt;
  return read_deployment(instance_dir);
}

// Failures are not reported to the caller. Removing a marker that is not there changes nothing.
void set_install_pending(const fs::path& instance_dir, bool pending) {
  const fs::path marker = install_marker_path(instance_dir);
  std::error_code ec;
  if (!pending) {
    fs::remove(marker, ec);
    return;
  }
  // open() creates the file but no directories, and the marker's parent may not exist before a
  // first installation.
  if (marker.has_parent_path()) fs::create_directories(marker.parent_path(), ec);
  // A link planted where the marker goes is left alone rather than followed
  // to truncate whatever it points at.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  // The file stays empty. With O_NONBLOCK, a FIFO without a reader at that path makes the open
  // fail rather than wait.
  if (fd >= 0) ::close(fd);
}

Result<std::string> installed_endpoint() {
  if (auto record = deployment_if_ready(desktop_instance_dir())) return record->endpoint;
  return fail("Pelorin is not installed");
}

}  // namespace pelorin
