/*
 * Changes one known setting in an instance's YAML configuration. run_sysconfig_set looks the key
 * up in kSettings, and convert checks the text by the setting's kind and returns it in two forms,
 * one for the file and one for the report. The file is then loaded, the dotted key is followed
 * down through its mappings, and the whole tree is written back. Each check comes before the
 * write, so a refused key, value or file leaves the configuration as it was.
 */
#include "plctl/sysconfig.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/files.h"
#include "plctl/instance.h"
#include "plctl/yaml_write.h"

namespace pelorin::standin {

namespace {

enum class Kind { Url, Bool, Seconds, Backend };

struct Setting {
  std::string_view key;
  Kind kind;
};

// A key missing from this table is refused. The kind picks the check in convert, so a new kind
// needs a case there too.
constexpr Setting kSettings[] = {
    {"proxy.http", Kind::Url},
    {"proxy.https", Kind::Url},
    {"api.webhook_prefix", Kind::Url},
    {"plugin.github_mirror.enabled", Kind::Bool},
    {"plugin.tool_call_timeout_seconds", Kind::Seconds},
    {"box.enabled", Kind::Bool},
    {"box.backend", Kind::Backend},
};

// The same value twice: node goes into the YAML tree, json into the command's result.
struct Value {
  YAML::Node node;
  nlohmann::json json;
};

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

// Checks TEXT for the setting and turns it into the stored value; warnings
// are appended for values that are allowed but probably not meant.
Result<Value> convert(const Setting& s, const std::string& text, std::vector<std::string>& warnings) {
  const std::string key(s.key);
  switch (s.kind) {
    case Kind::Url:
      // An unexpected prefix only adds a warning and the text is stored anyway. Empty text is
      // accepted without one.
      if (!text.empty()) {
        bool proxy = key.starts_with("proxy.");
        bool fine = proxy ? starts_with_any(text, {"http://", "https://", "socks5://", "socks5h://"})
                          : starts_with_any(text, {"http://", "https://"});
        if (!fine) {
          warnings.push_back(
              key + ": \"" + text + "\" does not look like " +
              (proxy ? "a proxy address (http://, https:// or socks5://)" : "an http:// or https:// address"));
        }
      }
      // Quoted, so that text such as "123" reads back as text and not as a number.
      return Value{quoted_scalar(text), text};
    case Kind::Bool:
      if (text == "true") return Value{plain_scalar("true"), true};
      if (text == "false") return Value{plain_scalar("false"), false};
      return fail(key + " expects true or false, got \"" + text + "\"");
    case Kind::Seconds: {
      double v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be a number: "30s" stops at the s and is refused. from_chars also
      // accepts "inf" and "nan", which is why isfinite is needed.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v <= 0) {
        return fail(key + " expects a positive number of seconds, got \"" + text + "\"");
      }
      if (v > 3600) warnings.push_back(key + " is more than an hour; a stuck tool call will block that long");
      // Whole values are stored as integers, so both "180" and "180.0" become 180, while "2.5"
      // goes on below. The limit stays under 2^53, up to which a double holds each integer
      // exactly, and keeps the cast within long long.
      if (v == std::floor(v) && v < 9.0e15) {
        auto whole = static_cast<long long>(v);
        return Value{plain_scalar(std::to_string(whole)), whole};
      }
      char buf[64];
      // Without a precision, to_chars gives the shortest text that reads back as the same double,
      // so 2.5 is written as 2.5.
      auto res = std::to_chars(buf, buf + sizeof buf, v);
      return Value{plain_scalar(std::string(buf, res.ptr)), v};
    }
    case Kind::Backend:
      if (text == "local") return Value{quoted_scalar(text), text};
      if (text == "host") {
        warnings.push_back("box.backend host runs plugin tools directly on this computer, without isolation");
        return Value{quoted_scalar(text), text};
      }
      if (text == "docker") {
        warnings.push_back("box.backend docker needs Docker to be installed and running");
        return Value{quoted_scalar(text), text};
      }
      return fail("box.backend must be local, host or docker, got \"" + text + "\"");
  }
  return fail("unsupported setting " + key);
}

// "plugin.github_mirror.enabled" gives three parts; a key without a dot gives one.
std::vector<std::string> split_key(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

Outcome run_sysconfig_set(const Context& ctx, const Args& args) {
  // --dir and both positionals are used without a test, so the caller must have made sure they are
  // present.
  const fs::path dir = normalize_dir(*args.value("--dir"));
  const std::string& key = args.positionals[0];
  const std::string& text = args.positionals[1];
  if (!args.flag("--yes")) return Outcome::usage("sysconfig set changes the server's settings; confirm with --yes");

  const Setting* setting = nullptr;
  for (const auto& s : kSettings) {
    if (s.key == key) setting = &s;
  }
  if (!setting) return Outcome::failure("unknown setting \"" + key + "\"", "sysconfig");
  if (!is_managed(dir)) return Outcome::failure("no Pelorin instance at " + dir.string(), "sysconfig");
  // "sysconfig" fails the command for any known key, "sysconfig:box.enabled" for that key alone.
  if (ctx.sw.fails("sysconfig") || ctx.sw.fails("sysconfig:" + key)) {
    return Outcome::failure("simulated failure (PLCTL_STANDIN_FAIL_STEP) while setting " + key, "sysconfig");
  }

  std::vector<std::string> warnings;
  auto value = convert(*setting, text, warnings);
  if (!value) return Outcome::failure(value.error(), "sysconfig");

  const fs::path file = config_path(dir);
  YAML::Node root;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto content = read_text(file);
    if (!content) return Outcome::failure("cannot read " + file.string(), "sysconfig");
    try {
      root = YAML::Load(*content);
    } catch (const YAML::Exception& e) {
      return Outcome::failure(file.string() + " is not valid YAML: " + e.what(), "sysconfig");
    }
  }
  // A missing file leaves root null and an empty one loads as null; both start out as an empty
  // mapping.
  if (!root.IsDefined() || root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) return Outcome::failure(file.string() + " does not hold a mapping", "sysconfig");

  auto parts = split_key(key);
  // Nodes are handles onto shared data, so what is assigned through current shows up in root.
  YAML::Node current = root;
  std::string walked;
  // Stops before the last part: for plugin.github_mirror.enabled it visits plugin and
  // github_mirror, creating those that are absent or null.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    walked += (walked.empty() ? "" : ".") + parts[i];
    YAML::Node next = current[parts[i]];
    if (!next.IsDefined() || next.IsNull()) {
      current[parts[i]] = YAML::Node(YAML::NodeType::Map);
    } else if (!next.IsMap()) {
      // A scalar or list in the way is reported by its path and not overwritten, since replacing
      // it would lose data.
      return Outcome::failure("cannot set " + key + ": " + walked + " in " + file.string() + " is not a mapping",
                              "sysconfig");
    }
    // reset points current at the child. A plain assignment would instead put the child's content
    // in place of the node current stands for, and so damage the tree.
    current.reset(current[parts[i]]);
  }
  current[parts.back()] = value->node;

  if (auto st = write_atomic(file, yaml_text(root)); !st) return Outcome::failure(st.error(), "sysconfig");
  // Warnings are printed and the change is logged only once the file is written, so a failed write
  // reports just its error.
  ctx.progress.line("Set " + key + " in " + file.string());
  for (const auto& w : warnings) ctx.progress.line("warning: " + w);
  append_instance_log(dir, "INFO", "pelorin.config", "config/store.cc:64", "setting " + key + " changed");
  return Outcome::success({{"key", key}, {"value", value->json}, {"warnings", warnings}});
}

}  // namespace pelorin::standin
