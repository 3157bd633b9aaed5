// plctl stand-in: a development and test double of the control tool that
// installs and manages Pelorin instances. Every invocation ends its
// arguments with "--output json", writes free-text progress lines to
// standard error and exactly one JSON envelope
//   {"ok": true|false, "data": ..., "error": null | {"message": "..."}}
// to standard output. Exit code: 0 success, 1 failed operation, 2 bad
// arguments, 3 garbage mode (below).
//
// Commands (all followed by --output json):
//   install --dir D --port P [--plugin-debug-port Q] [--driver native|docker]
//           [--name NAME] --yes [--verbose]
//   start|stop|restart --dir D
//   upgrade --dir D --yes [--verbose]      upgrade --dir D --dry-run
//   migrate --from S --to D --yes [--verbose]
//   migrate --from S --to D --dry-run
//   uninstall --dir D --yes
//   list
//   version
//   sysconfig set KEY TEXT --dir D --yes
//   autostart enable|disable --dir D
//
// Files under an instance directory D (the Pelorin home H is D's grandparent):
//   D/.plctl-managed, D/deployment.yaml (name, driver, port, endpoint,
//   core_version, native_debug_port, installed_at, migrated_to, uninstalled),
//   D/data/config.yaml, D/data/pelorin.db, D/logs/pelorin.log, D/runtime/,
//   D/pelorin.pid (the running server), D/.autostart; H/tools/cache/packages/.
// `list` looks in $PELORIN_HOME/instances, else ~/.pelorin/instances.
//
// Test switches (environment variables):
//   PLCTL_STANDIN_FAIL_STEP=a,b,...  fail where one of the names applies:
//       install steps check, prepare, config, download, dependencies,
//       register (reported as data.step); upgrade steps upgrade-download,
//       upgrade-stop, upgrade-install, upgrade-start; migrate steps
//       migrate-check, migrate-stop-source, migrate-stop-target, migrate-copy,
//       migrate-record, migrate-start; a command word (install, upgrade and
//       migrate fail at their first step; start, stop, restart, list,
//       version, autostart, uninstall, sysconfig fail with that name as
//       data.step); upgrade-dry-run, migrate-dry-run; sysconfig:KEY fails
//       only the change of KEY.
//   PLCTL_STANDIN_HANG=a,b,...       for a command word (or upgrade-dry-run,
//       migrate-dry-run): print one progress line, then sleep until killed.
//   PLCTL_STANDIN_GARBAGE=a,b,...    for a command word: print text that is
//       not JSON on standard output and exit with code 3.
//   PLCTL_STANDIN_SLOW_MS=n          pause n ms before every progress line
//       (and spread package downloads over time).
//   PLCTL_STANDIN_FLOOD=n            install writes n progress lines of
//       about 100 bytes at once, the last one a bar of 32 full blocks
//       (U+2588) that a benchmark can find on the screen, then sleeps until
//       killed.
//   PLCTL_STANDIN_LOG=file           append one JSON line per invocation:
//       {"argv": [program, args...], "args": [args...], "env": {...},
//       "pid": n}; env holds HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY
//       (and their lower-case forms), every PLCTL_* and PELORIN_* variable,
//       and the names listed in PLCTL_STANDIN_LOG_VARS=a,b,...
//   PLCTL_STANDIN_LIST_FILE=file     `list` answers with this JSON instead
//       of looking: an array becomes data.instances, an object is the data.
//   PLCTL_STANDIN_CORE_VERSION=v     version that install puts in place
//       (default 1.4.2).
//   PLCTL_STANDIN_LATEST_VERSION=v   newest version for upgrade (1.5.0).
//   PLCTL_STANDIN_VERSION=v          this tool's own version (0.9.3).
//   PLCTL_LANG=zh                    progress lines in Chinese.
// The server it starts reads its own switches (see the server's main.cpp);
// they pass through the environment.
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "plctl/args.h"
#include "plctl/install.h"
#include "plctl/lifecycle.h"
#include "plctl/listing.h"
#include "plctl/migrate.h"
#include "plctl/report.h"
#include "plctl/switches.h"
#include "plctl/sysconfig.h"
#include "plctl/upgrade.h"

namespace {

using namespace pelorin::standin;

bool chinese() {
  const char* lang = std::getenv("PLCTL_LANG");
  return lang && std::string_view(lang).starts_with("zh");
}

Outcome dispatch(const Context& ctx, const Args& args) {
  const std::string& w = args.word;
  if (w == "install") return run_install(ctx, args);
  if (w == "uninstall") return run_uninstall(ctx, args);
  if (w == "start") return run_start(ctx, args);
  if (w == "stop") return run_stop(ctx, args);
  if (w == "restart") return run_restart(ctx, args);
  if (w == "upgrade") return run_upgrade(ctx, args);
  if (w == "migrate") return run_migrate(ctx, args);
  if (w == "list") return run_list(ctx, args);
  if (w == "version") return run_version(ctx, args);
  if (w == "sysconfig") return run_sysconfig_set(ctx, args);
  if (w == "autostart") return run_autostart(ctx, args);
  return Outcome::usage("unknown command \"" + w + "\"");
}

int run(int argc, char** argv) {
  const Switches sw = Switches::from_env();
  log_invocation(sw, argc, argv);
  const Progress progress(sw.slow_ms, chinese());
  const Context ctx{sw, progress};

  std::vector<std::string> words(argv + 1, argv + argc);
  auto args = parse_args(words);
  if (!args) {
    Outcome out = Outcome::usage(args.error());
    print_envelope(out);
    return out.exit_code;
  }
  const std::string name = args->switch_name();
  if (sw.flood_lines > 0 && args->word == "install") {
    progress.flood(sw.flood_lines);
    while (true) ::pause();
  }
  if (Switches::names(sw.hang, args->word, name)) {
    progress.line("Working on " + args->command + "...");
    while (true) ::pause();
  }
  if (Switches::names(sw.garbage, args->word, name)) {
    progress.line("Something odd happened");
    std::string junk = "this is not an envelope\n{\"ok\": tru";
    (void)!::write(1, junk.data(), junk.size());
    return 3;
  }
  Outcome out = dispatch(ctx, *args);
  print_envelope(out);
  return out.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    print_envelope(Outcome::failure(std::string("internal error: ") + e.what()));
    return 1;
  }
}
