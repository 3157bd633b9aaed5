/*
 * Turns the argument list into an Args value by looking the command up in a table and checking the
 * rest against that entry. parse_args works from the outside in: it cuts off the closing output
 * format, takes one or two command words, then the fixed positionals, then the options, and
 * finally checks for missing and empty values. The first problem found ends parsing with a text.
 * Ports stay plain text in Args until a command converts them with parse_port.
 */
#include "plctl/args.h"

#include <algorithm>
#include <optional>

namespace pelorin::standin {

namespace {

// One row of the command table. An option missing from both lists is refused for that command, and
// a required name must also be in value_options, since the check looks in values.
struct CommandSpec {
  std::string_view command;
  std::vector<std::string_view> value_options;
  std::vector<std::string_view> flag_options;
  std::vector<std::string_view> required;
  std::size_t positionals = 0;  // taken right after the command words
  std::string_view positional_names;
};

const std::vector<CommandSpec>& specs() {
  static const std::vector<CommandSpec> table = {
      {"install",
       {"--dir", "--driver", "--name", "--port", "--plugin-debug-port"},
       {"--yes", "--verbose"},
       {"--dir", "--port"},
       0,
       ""},
      {"start", {"--dir"}, {"--verbose"}, {"--dir"}, 0, ""},
      {"stop", {"--dir"}, {"--verbose"}, {"--dir"}, 0, ""},
      {"restart", {"--dir"}, {"--verbose"}, {"--dir"}, 0, ""},
      {"upgrade", {"--dir"}, {"--yes", "--verbose", "--dry-run"}, {"--dir"}, 0, ""},
      {"migrate", {"--from", "--to"}, {"--yes", "--verbose", "--dry-run"}, {"--from", "--to"}, 0, ""},
      {"uninstall", {"--dir"}, {"--yes", "--verbose"}, {"--dir"}, 0, ""},
      {"list", {}, {"--verbose"}, {}, 0, ""},
      {"version", {}, {"--verbose"}, {}, 0, ""},
      {"sysconfig set", {"--dir"}, {"--yes", "--verbose"}, {"--dir"}, 2, "KEY TEXT"},
      {"autostart enable", {"--dir"}, {"--verbose"}, {"--dir"}, 0, ""},
      {"autostart disable", {"--dir"}, {"--verbose"}, {"--dir"}, 0, ""},
  };
  return table;
}

bool contains(const std::vector<std::string_view>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Kept by hand beside the table in specs(), so a new command needs an entry in both.
std::string known_commands() {
  return "install, start, stop, restart, upgrade, migrate, uninstall, list, version, sysconfig set, "
         "autostart enable, autostart disable";
}

}  // namespace

const std::string* Args::value(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

std::string Args::switch_name() const {
  // Apart from dry runs the sub-command does not count: "autostart enable" gives "autostart".
  if ((word == "upgrade" || word == "migrate") && flag("--dry-run")) return word + "-dry-run";
  return word;
}

Result<Args> parse_args(const std::vector<std::string>& args) {
  if (args.empty()) return fail("no command given; known commands: " + known_commands());

  // The output format closes every invocation.
  std::size_t n = args.size();
  // With install --dir D --output json, n falls from 5 to 3; the later loops stop at n and do not
  // see the format.
  if (n >= 2 && args[n - 2] == "--output") {
    if (args[n - 1] != "json") return fail("unsupported output format \"" + args[n - 1] + "\"; only json is supported");
    n -= 2;
  } else if (std::find(args.begin(), args.end(), "--output") != args.end()) {
    return fail("\"--output json\" must be the last two arguments");
  } else {
    return fail("missing \"--output json\" at the end of the arguments");
  }
  if (n == 0) return fail("no command given; known commands: " + known_commands());

  Args out;
  out.word = args[0];
  std::size_t next = 1;
  std::string command = args[0];
  if (out.word == "sysconfig" || out.word == "autostart") {
    if (next >= n) return fail("\"" + out.word + "\" needs a sub-command");
    command += " " + args[next];
    ++next;
  }
  auto spec = std::find_if(specs().begin(), specs().end(), [&](const CommandSpec& s) { return s.command == command; });
  if (spec == specs().end()) return fail("unknown command \"" + command + "\"; known commands: " + known_commands());
  out.command = command;

  // Positionals are taken as they stand, even with leading dashes, so a TEXT such as --x is
  // accepted.
  for (std::size_t i = 0; i < spec->positionals; ++i, ++next) {
    if (next >= n) return fail("\"" + command + "\" needs " + std::string(spec->positional_names));
    out.positionals.push_back(args[next]);
  }

  for (std::size_t i = next; i < n; ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0 || a.size() == 2) {
      return fail("unexpected argument \"" + a + "\" for \"" + command + "\"");
    }
    std::string name = a;
    std::optional<std::string> inline_value;
    // Splits at the first '=', so --dir=a=b gives the value a=b.
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      inline_value = a.substr(eq + 1);
    }
    // Checked on the bare name, so --dir a --dir=b counts as a duplicate.
    if (out.values.contains(name) || out.flags.contains(name)) {
      return fail("option " + name + " given more than once");
    }
    if (contains(spec->value_options, name)) {
      if (inline_value) {
        out.values[name] = *inline_value;
      } else {
        // A separate value may not begin with "--"; the form --name=--x can still pass one.
        if (i + 1 >= n || args[i + 1].rfind("--", 0) == 0) return fail("option " + name + " needs a value");
        out.values[name] = args[++i];
      }
    } else if (contains(spec->flag_options, name)) {
      if (inline_value) return fail("option " + name + " takes no value");
      out.flags.insert(name);
    } else {
      return fail("unknown option " + name + " for \"" + command + "\"");
    }
  }

  for (auto req : spec->required) {
    if (!out.values.contains(req)) return fail("\"" + command + "\" needs " + std::string(req));
  }
  // Catches both --dir= and an empty argument after --dir.
  for (const auto& [name, value] : out.values) {
    if (value.empty()) return fail("option " + name + " needs a non-empty value");
  }
  return out;
}

Result<std::uint16_t> parse_port(std::string_view text, std::string_view option) {
  auto bad = [&] {
    return fail(std::string(option) + " must be a port number from 1 to 65535, got \"" + std::string(text) + "\"");
  };
  // Five digits at most keep value below 100000, so it cannot overflow; leading zeros pass, and
  // "00080" gives 80.
  if (text.empty() || text.size() > 5) return bad();
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return bad();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return bad();
  return static_cast<std::uint16_t>(value);
}

}  // namespace pelorin::standin
