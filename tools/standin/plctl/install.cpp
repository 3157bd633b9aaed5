/*
 * Installs an instance into a directory and later marks it uninstalled. run_install first settles
 * its arguments without changing the disk, stops a running server of the same directory, then goes
 * through named steps in a fixed order: check, prepare, config, download, dependencies, register.
 * A failed step ends the command at once and leaves the results of earlier steps in place.
 * Existing configuration and database files survive a reinstall. run_uninstall needs the record
 * that the register step wrote and sets the uninstalled mark in it.
 */
#include "plctl/install.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "common/files.h"
#include "common/net.h"
#include "plctl/downloads.h"
#include "plctl/instance.h"
#include "plctl/server_control.h"

namespace pelorin::standin {

namespace {

bool valid_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Builds the starting configuration, which the config step writes when the instance has none. Each
// BeginMap needs its EndMap before the next sibling key, or that key would land one level too
// deep. The emitter's text ends without a line break, so one is added.
std::string default_config() {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "api" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "webhook_prefix" << YAML::Value << "";
  out << YAML::EndMap;
  out << YAML::Key << "proxy" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "http" << YAML::Value << "";
  out << YAML::Key << "https" << YAML::Value << "";
  out << YAML::EndMap;
  out << YAML::Key << "plugin" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "github_mirror" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "enabled" << YAML::Value << true;
  out << YAML::EndMap;
  out << YAML::Key << "tool_call_timeout_seconds" << YAML::Value << 180;
  out << YAML::EndMap;
  out << YAML::Key << "box" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "enabled" << YAML::Value << true;
  out << YAML::Key << "backend" << YAML::Value << "local";
  out << YAML::EndMap;
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

Status_ make_dir(const fs::path& p) {
  std::error_code ec;
  // The return value is false for an existing directory too, so ec alone tells a failure.
  fs::create_directories(p, ec);
  if (ec) return fail("cannot create " + p.string() + ": " + ec.message());
  return {};
}

}  // namespace

Outcome run_install(const Context& ctx, const Args& args) {
  // parse_args refuses install without --dir and --port, so these two pointers are non-null; the
  // optional ones are tested before use.
  const fs::path dir = normalize_dir(*args.value("--dir"));
  auto port = parse_port(*args.value("--port"), "--port");
  if (!port) return Outcome::usage(port.error());
  std::optional<std::uint16_t> debug_port;
  if (auto q = args.value("--plugin-debug-port")) {
    auto parsed = parse_port(*q, "--plugin-debug-port");
    if (!parsed) return Outcome::usage(parsed.error());
    if (*parsed == *port) return Outcome::usage("--plugin-debug-port must differ from --port");
    debug_port = *parsed;
  }
  std::string driver = args.value("--driver") ? *args.value("--driver") : "native";
  if (driver != "native" && driver != "docker") {
    return Outcome::usage("--driver must be native or docker, got \"" + driver + "\"");
  }
  // The default name is the last part of dir and passes through the same check, so a directory
  // called "my bot" needs an explicit --name.
  std::string name = args.value("--name") ? *args.value("--name") : dir.filename().string();
  if (!valid_name(name)) return Outcome::usage("invalid instance name \"" + name + "\"");
  if (!args.flag("--yes")) return Outcome::usage("install changes this computer; confirm with --yes");
  // For /h/instances/a the home is /h. A path as shallow as /x/a would give the root, and the
  // cache would land there, so it is refused.
  const fs::path home = home_of_instance(dir);
  if (home.empty() || home == home.root_path()) {
    return Outcome::usage("the instance directory must lie in <home>/instances/, got " + dir.string());
  }

  const auto& p = ctx.progress;
  p.line(std::string(p.tr("Installing Pelorin into ", "正在安装 Pelorin 到 ")) + dir.string());

  // A server of an earlier install of this directory would hold the port.
  if (is_managed(dir)) {
    // read_deployment also accepts a record marked uninstalled; one that cannot be read skips the
    // stop and leaves the port check to decide. The stop must come before that check, or a
    // reinstall on the same port would be refused because of its own server.
    if (auto old = read_deployment(dir); old && running_server_pid(dir)) {
      if (auto st = stop_server(ctx, dir, *old); !st) return Outcome::failure(st.error(), "check");
    }
  }

  Steps steps(ctx, "install");
  const bool verbose = args.flag("--verbose");
  const std::string version = ctx.sw.core_version;

  auto check = steps.run("check", p.tr("Check system", "检查系统环境"), [&]() -> Status_ {
    std::error_code ec;
    if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) return fail(dir.string() + " is not a directory");
    if (!port_bindable(*port)) return fail("port " + std::to_string(*port) + " is already in use");
    if (debug_port && !port_bindable(*debug_port)) {
      return fail("port " + std::to_string(*debug_port) + " is already in use");
    }
    if (verbose)
      p.line("Ports " + std::to_string(*port) + " and " + (debug_port ? std::to_string(*debug_port) : "-") +
             " are free");
    return {};
  });
  if (!check) return steps.failure();

  auto prepare = steps.run("prepare", p.tr("Prepare instance directory", "准备实例目录"), [&]() -> Status_ {
    for (const fs::path& d : {dir, dir / "data", dir / "logs", home / "instances"}) {
      if (auto st = make_dir(d); !st) return st;
    }
    // The folders must exist by now: append_instance_log never creates the instance directory and
    // ignores failures, so an earlier call would lose the line.
    append_instance_log(dir, "INFO", "pelorin.installer", "installer/steps.cc:41",
                        "preparing instance " + name + " in " + dir.string());
    return {};
  });
  if (!prepare) return steps.failure();

  auto config = steps.run("config", p.tr("Write configuration", "写入配置"), [&]() -> Status_ {
    std::error_code ec;
    if (fs::exists(config_path(dir), ec)) {
      if (verbose) p.line("Keeping the existing " + config_path(dir).string());
      return {};
    }
    return write_atomic(config_path(dir), default_config());
  });
  if (!config) return steps.failure();

  auto download = steps.run("download", p.tr("Download packages", "下载软件包"), [&]() -> Status_ {
    struct Package {
      const char* name;
      std::string version;
      std::uint64_t size;
    };
    // Sizes are in bytes, 384 * 1024 being 393216, and fetch_package matches cached files against
    // them; changing one makes the next install write that package again.
    const Package packages[] = {{"pelorin-core", version, 384 * 1024},
                                {"pelorin-web", version, 192 * 1024},
                                {"cpython-3.12.4", "linux-x86_64", 128 * 1024},
                                {"pelorin-plugin-sdk", "0.7.1", 96 * 1024}};
    for (const auto& pkg : packages) {
      if (auto st = fetch_package(ctx, home, pkg.name, pkg.version, pkg.size); !st) return st;
    }
    return {};
  });
  if (!download) return steps.failure();

  auto deps = steps.run("dependencies", p.tr("Install dependencies", "安装依赖"), [&]() -> Status_ {
    // VERSION is rewritten on each run, while the database file, 8192 zero bytes at first, is
    // created only when missing so that data is kept.
    if (auto st = write_atomic(dir / "runtime" / "VERSION", version + "\n"); !st) return st;
    std::error_code ec;
    if (!fs::exists(dir / "data" / "pelorin.db", ec)) {
      if (auto st = write_atomic(dir / "data" / "pelorin.db", std::string(8192, '\0')); !st) return st;
    }
    p.line("Installed 4 packages");
    return {};
  });
  if (!deps) return steps.failure();

  // Built afresh, so a reinstall does not carry over an uninstalled or migrated_to mark from an
  // old record.
  Deployment record;
  record.name = name;
  record.driver = driver;
  record.port = *port;
  record.endpoint = "http://127.0.0.1:" + std::to_string(*port);
  record.core_version = version;
  if (debug_port) record.native_debug_port = *debug_port;
  record.installed_at = utc_now();

  auto reg = steps.run("register", p.tr("Register instance", "注册实例"), [&]() -> Status_ {
    if (auto st = write_deployment(dir, record); !st) return st;
    // The marker follows the record because is_managed looks at the marker alone: on a first
    // install the directory counts as an instance only once its record is there.
    if (auto st = write_atomic(managed_marker_path(dir), "managed by plctl " + ctx.sw.tool_version + "\n"); !st) {
      return st;
    }
    if (auto st = write_atomic(autostart_path(dir), "enabled\n"); !st) return st;
    append_instance_log(dir, "INFO", "pelorin.installer", "installer/steps.cc:112",
                        "instance " + name + " installed, version " + version + ", port " + std::to_string(*port));
    return {};
  });
  if (!reg) return steps.failure();

  p.line(std::string(p.tr("Pelorin ", "Pelorin ")) + version + std::string(p.tr(" is installed", " 安装完成")));
  nlohmann::json data = {
      {"dir", dir.string()},         {"name", name},           {"driver", driver}, {"port", record.port},
      {"endpoint", record.endpoint}, {"core_version", version}};
  if (debug_port) data["native_debug_port"] = *debug_port;
  return Outcome::success(data);
}

Outcome run_uninstall(const Context& ctx, const Args& args) {
  const fs::path dir = normalize_dir(*args.value("--dir"));
  if (!args.flag("--yes")) return Outcome::usage("uninstall changes this computer; confirm with --yes");
  // Refuses a directory without an instance and one already uninstalled, so a second uninstall
  // fails.
  auto record = installed_deployment(dir);
  if (!record) return Outcome::failure(record.error(), "uninstall");
  if (ctx.sw.fails("uninstall")) return Outcome::failure("simulated failure (PLCTL_STANDIN_FAIL_STEP)", "uninstall");
  // The server is stopped first: when that fails, the record still says installed and the command
  // can be repeated.
  if (auto st = stop_server(ctx, dir, *record); !st) return Outcome::failure(st.error(), "uninstall");
  // The marker file stays, so read_deployment still works on this directory while
  // installed_deployment refuses it.
  record->uninstalled = true;
  if (auto st = write_deployment(dir, *record); !st) return Outcome::failure(st.error(), "uninstall");
  ctx.progress.line("Pelorin was uninstalled; its data stays in " + dir.string());
  return Outcome::success({{"dir", dir.string()}});
}

}  // namespace pelorin::standin
