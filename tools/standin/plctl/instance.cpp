/*
 * Works out the paths of an instance and loads and saves its deployment record. Two files matter:
 * the marker decides whether a directory is an instance at all, and deployment.yaml describes it.
 * read_deployment asks for the marker first and then parses the YAML, installed_deployment adds a
 * refusal of uninstalled instances, and write_deployment replaces the file as a whole but leaves
 * the marker to its caller.
 */
#include "plctl/instance.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <ctime>

#include "common/files.h"

namespace pelorin::standin {

// Makes the text absolute and resolves dots by name alone, without following links: /srv/a/../b/
// becomes /srv/b. A trailing slash must go, since filename() would be empty and parent_path()
// would merely drop the slash, upsetting home_of_instance and the default instance name.
fs::path normalize_dir(std::string_view text) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(std::string(text)), ec);
  if (ec) p = fs::path(std::string(text));
  p = p.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

fs::path managed_marker_path(const fs::path& dir) { return dir / ".plctl-managed"; }
fs::path deployment_path(const fs::path& dir) { return dir / "deployment.yaml"; }
fs::path config_path(const fs::path& dir) { return dir / "data" / "config.yaml"; }
fs::path pid_path(const fs::path& dir) { return dir / "pelorin.pid"; }
fs::path autostart_path(const fs::path& dir) { return dir / ".autostart"; }

fs::path home_of_instance(const fs::path& dir) { return dir.parent_path().parent_path(); }

// An empty variable counts as unset. The order is PELORIN_HOME, then .pelorin under HOME, then
// .pelorin under the temporary directory.
fs::path pelorin_home() {
  const char* home = std::getenv("PELORIN_HOME");
  if (home && *home) return normalize_dir(home);
  const char* user = std::getenv("HOME");
  fs::path base = (user && *user) ? fs::path(user) : fs::temp_directory_path();
  return normalize_dir((base / ".pelorin").string());
}

bool is_managed(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(managed_marker_path(dir), ec);
}

Result<Deployment> read_deployment(const fs::path& dir) {
  if (!is_managed(dir)) return fail("no Pelorin instance at " + dir.string());
  auto text = read_text(deployment_path(dir));
  if (!text) return fail("cannot read " + deployment_path(dir).string());
  try {
    YAML::Node root = YAML::Load(*text);
    if (!root.IsMap()) return fail(deployment_path(dir).string() + " is not a mapping");
    Deployment d;
    // port is the one required key; absent optional keys leave the defaults of Deployment or
    // become empty texts.
    if (!root["port"]) return fail(deployment_path(dir).string() + " has no port");
    d.port = root["port"].as<int>();
    if (d.port < 1 || d.port > 65535) return fail(deployment_path(dir).string() + " has an invalid port");
    d.endpoint = root["endpoint"] ? root["endpoint"].as<std::string>() : "";
    d.core_version = root["core_version"] ? root["core_version"].as<std::string>() : "";
    if (root["name"]) d.name = root["name"].as<std::string>();
    if (d.name.empty()) d.name = dir.filename().string();
    if (root["driver"]) d.driver = root["driver"].as<std::string>();
    if (root["native_debug_port"]) d.native_debug_port = root["native_debug_port"].as<int>();
    if (root["installed_at"]) d.installed_at = root["installed_at"].as<std::string>();
    if (root["migrated_to"]) d.migrated_to = root["migrated_to"].as<std::string>();
    if (root["uninstalled"]) d.uninstalled = root["uninstalled"].as<bool>();
    return d;
  } catch (const YAML::Exception& e) {
    // as<T>() throws on a value of the wrong type, so "port: abc" ends here as a readable text, as
    // malformed YAML does.
    return fail(deployment_path(dir).string() + " is damaged: " + e.what());
  }
}

Result<Deployment> installed_deployment(const fs::path& dir) {
  auto d = read_deployment(dir);
  if (d && d->uninstalled) return fail("the Pelorin instance at " + dir.string() + " has been uninstalled");
  return d;
}

Status_ write_deployment(const fs::path& dir, const Deployment& d) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << d.name;
  out << YAML::Key << "driver" << YAML::Value << d.driver;
  out << YAML::Key << "port" << YAML::Value << d.port;
  out << YAML::Key << "endpoint" << YAML::Value << d.endpoint;
  // Quoted so that a version such as 1.10 stays a text for YAML readers that would take it as the
  // number 1.1.
  out << YAML::Key << "core_version" << YAML::Value << YAML::DoubleQuoted << d.core_version;
  // Keys for unset values are left out, and read_deployment takes their absence as unset.
  if (d.native_debug_port) out << YAML::Key << "native_debug_port" << YAML::Value << *d.native_debug_port;
  out << YAML::Key << "installed_at" << YAML::Value << d.installed_at;
  if (!d.migrated_to.empty()) out << YAML::Key << "migrated_to" << YAML::Value << d.migrated_to;
  if (d.uninstalled) out << YAML::Key << "uninstalled" << YAML::Value << true;
  out << YAML::EndMap;
  if (!out.good()) return fail(std::string("cannot write the deployment record: ") + out.GetLastError());
  return write_atomic(deployment_path(dir), std::string(out.c_str()) + "\n");
}

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  // The stamp takes 20 characters and a terminator, within the 32 of buf.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace pelorin::standin
