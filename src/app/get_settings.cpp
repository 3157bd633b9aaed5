/*
 * Reads the settable keys out of config.yaml, turns each value into JSON and joins the result with
 * the launcher's settings, the system proxy and the deployment record. For each key `lookup` walks
 * the parsed tree to a node and a fresh `Converter` turns that node into JSON, leaving the type of
 * every scalar to `scalar_json`. A value that cannot be converted costs only its own key, which
 * stays null. A text that does not parse or holds several documents gives no values at all, and
 * `get_settings` then fills in the nulls itself.
 */
#include "app/get_settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "common/yaml_tree.h"
#include "instance/deployment.h"
#include "instance/home.h"
#include "instance/yaml_file.h"

namespace pelorin {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using yaml::kPlainTag;
using yaml::kQuotedTag;
constexpr std::string_view kCoreTags = yaml::kCoreTagPrefix;

// Bounds on converting one value: anchors and aliases can make a small file
// describe a huge or even cyclic tree.
constexpr int kMaxDepth = 128;
constexpr std::size_t kMaxNodes = 100'000;

// A plain scalar resolved by the YAML core schema.
struct Scalar {
  enum Kind { Text, Bool, Int, Float } kind = Text;
  bool b = false;
  json number;
};

// Parses the magnitude without its sign, so the whole unsigned 64-bit range fits. A decimal number
// beyond 64 bits becomes a double. One in another base gives none, so an untagged scalar of that
// kind ends up as text in `scalar_json`.
std::optional<json> integer_value(std::string_view s) {
  const std::optional<yaml::IntegerText> integer = yaml::split_integer(s);
  if (!integer) return std::nullopt;
  const std::string_view digits = integer->digits;
  const bool negative = integer->negative;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, integer->base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) return json(magnitude);
    // 2^63 is the largest magnitude a negative 64-bit integer can have. The subtraction wraps in
    // unsigned arithmetic and the cast brings the sign back: 5 becomes 2^64 - 5, which reads as
    // -5.
    if (magnitude <= std::uint64_t{1} << 63) return json(static_cast<std::int64_t>(0 - magnitude));
  }
  // Too large for 64 bits: the nearest floating-point number.
  if (integer->base != 10) return std::nullopt;
  double d = 0;
  const auto [fend, fec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (fec != std::errc() || fend != digits.data() + digits.size() || !std::isfinite(d)) return std::nullopt;
  return json(negative ? -d : d);
}

// [-+]?(.digits|digits(.digits?)?)([eE][-+]?digits)?, or the infinities and NaN.
std::optional<double> float_value(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (body.starts_with('-') || body.starts_with('+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Compares the whole text, sign included: `-.nan` matches nothing here and is turned down below
  // for having no digits.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // The grammar is checked by hand before from_chars sees the text, because from_chars also takes
  // words such as `inf` and `nan`, which must stay text here.
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    return i - start;
  };
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    fraction = digits();
  }
  // Turns down ".", "e5" and the empty text; ".5" passes with no whole digits and one fraction
  // digit.
  if (whole == 0 && fraction == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // Leftover characters mean this is no number: "1.2.3" stops at the second dot and so stays text.
  if (i != body.size()) return std::nullopt;
  double d = 0;
  // from_chars wants no leading '+' and no bare trailing '.'.
  std::string text(body);
  if (text.ends_with('.')) text.pop_back();
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return std::nullopt;
  return negative ? -d : d;
}

std::optional<bool> bool_value(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// JSON has no infinity or NaN, so `.inf` and `.nan` become null.
json float_json(double d) { return std::isfinite(d) ? json(d) : json(nullptr); }

// The JSON value of a scalar with this tag and text, or none when the tag
// promises a type its text does not have.
std::optional<json> scalar_json(std::string_view tag, const std::string& text) {
  if (tag == kQuotedTag) return json(text);
  // Stays empty for an untagged plain scalar, whose type is then found from its text. An explicit
  // core tag leaves its type name here, and the text has to fit that type: plain `5` gives the
  // number 5, `!!str 5` the text "5", and `!!bool 5` none.
  std::string_view core;
  if (tag == kPlainTag) {
    core = "";
  } else if (tag.starts_with(kCoreTags)) {
    core = tag.substr(kCoreTags.size());
  } else {
    return std::nullopt;  // a custom tag, handled by the caller
  }
  if (core == "str") return json(text);
  if (core == "null") return yaml::is_null_text(text) ? std::optional<json>(json(nullptr)) : std::nullopt;
  if (core == "bool") {
    auto b = bool_value(text);
    return b ? std::optional<json>(json(*b)) : std::nullopt;
  }
  if (core == "int") return integer_value(text);
  if (core == "float") {
    // Integer text under a float tag stays an integer, so `!!float 3` gives 3.
    if (auto i = integer_value(text)) return i;
    auto f = float_value(text);
    return f ? std::optional<json>(float_json(*f)) : std::nullopt;
  }
  if (!core.empty()) return std::nullopt;
  // Integers are tried before floats because "12" fits both forms; text comes last because it
  // accepts anything.
  if (auto b = bool_value(text)) return json(*b);
  if (auto i = integer_value(text)) return i;
  if (auto f = float_value(text)) return float_json(*f);
  return json(text);
}

bool is_custom_tag(std::string_view tag) {
  return !tag.empty() && tag != kPlainTag && tag != kQuotedTag && !tag.starts_with(kCoreTags);
}

// Converts one subtree, all or nothing: a single child that fails makes the whole value fail, so
// no shortened list or mapping gets out. Use one converter per value, since the node count is
// never reset.
class Converter {
 public:
  explicit Converter(const yaml::Tree& tree) : tree_(tree) {}

  std::optional<json> value(yaml::NodeId id, int depth) {
    // Checked before the node is read, so a cycle of aliases ends here instead of recursing
    // without end. The root has depth 0, and depth 128 is still accepted.
    if (depth > kMaxDepth || ++nodes_ > kMaxNodes) return std::nullopt;
    const yaml::Node& node = tree_[id];
    std::optional<json> inner;
    switch (node.kind) {
      case yaml::Kind::Null:
        inner = json(nullptr);
        break;
      case yaml::Kind::Scalar:
        // A scalar under a custom tag holds the value its text would have untagged.
        if (is_custom_tag(node.tag))
          inner = scalar_json(kPlainTag, node.text);
        else
          return scalar_json(node.tag, node.text);
        break;
      case yaml::Kind::Sequence: {
        json out = json::array();
        for (const yaml::NodeId item : node.children) {
          auto v = value(item, depth + 1);
          if (!v) return std::nullopt;
          out.push_back(std::move(*v));
        }
        inner = std::move(out);
        break;
      }
      case yaml::Kind::Mapping: {
        json out = json::object();
        // Children alternate between key and value, hence the step of two.
        for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
          auto key = key_text(node.children[i], depth + 1);
          if (!key) return std::nullopt;
          auto v = value(node.children[i + 1], depth + 1);
          if (!v) return std::nullopt;
          // Different keys can give the same member name, as the number 1 and the text "1" do; the
          // later value then replaces the earlier one.
          out[*key] = std::move(*v);
        }
        inner = std::move(out);
        break;
      }
    }
    if (!inner) return std::nullopt;
    // Custom tags survive as an object with one member, so 5 under the tag `!x` becomes {"!x": 5}.
    // A core tag on a sequence or mapping is ignored.
    if (!is_custom_tag(node.tag)) return inner;
    json tagged = json::object();
    tagged[lossy_utf8(node.tag)] = std::move(*inner);
    return tagged;
  }

 private:
  // Keys that are text stay as they are; numbers and booleans become their
  // text; anything else cannot be a JSON member name.
  std::optional<std::string> key_text(yaml::NodeId id, int depth) {
    // Going through `value` makes keys count toward both limits. A key with a custom tag comes
    // back as an object and is refused, which fails the mapping around it.
    auto key = value(id, depth);
    if (!key) return std::nullopt;
    if (key->is_string()) return key->get<std::string>();
    if (key->is_boolean()) return key->get<bool>() ? "true" : "false";
    // Must come before the general number test, which is true for floats as well.
    if (key->is_number_float()) return fmt::format("{}", key->get<double>());
    if (key->is_number()) return key->dump();
    return std::nullopt;
  }

  // Borrowed: the tree has to outlive the converter.
  const yaml::Tree& tree_;
  // Counts visits, not distinct nodes, so a node reached ten times adds ten.
  std::size_t nodes_ = 0;
};

// Whether a mapping key is the text `part`.
bool key_is(const yaml::Node& key, std::string_view part) {
  // The text alone is not enough: a plain `true` resolves to a boolean and does not match the part
  // "true", while the quoted form does.
  if (key.kind != yaml::Kind::Scalar || key.text != part || is_custom_tag(key.tag)) return false;
  auto resolved = scalar_json(key.tag, key.text);
  return resolved && resolved->is_string();
}

// The node a dotted key names below `root`, or none.
std::optional<yaml::NodeId> lookup(const yaml::Tree& tree, yaml::NodeId root, std::string_view dotted) {
  // Goes down one mapping for each part: "box.enabled" first finds `box`, then looks for `enabled`
  // in its value. Anything but a mapping on the way gives none, and a single key spelled
  // "box.enabled" never matches, because the parts hold no dots.
  yaml::NodeId current = root;
  for (std::size_t start = 0;;) {
    const std::size_t dot = dotted.find('.', start);
    const std::string_view part = dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start);
    const yaml::Node& node = tree[current];
    if (node.kind != yaml::Kind::Mapping) return std::nullopt;
    std::optional<yaml::NodeId> next;
    for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
      if (key_is(tree[node.children[i]], part)) {
        next = node.children[i + 1];
        // The first matching key wins.
        break;
      }
    }
    if (!next) return std::nullopt;
    current = *next;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

// The values of the settable keys in a parsed config.yaml; none unless it
// holds at most one document.
std::optional<json> config_values(const Result<yaml::Tree>& tree) {
  // A file with no document passes, and every key is then null.
  if (!tree || tree->documents().size() > 1) return std::nullopt;
  json values = json::object();
  for (std::string_view key : kSettableKeys) {
    // Stays null when the key is absent or its value cannot be converted. Each key gets its own
    // converter, so a huge value cannot use up the node limit of the next one.
    json value = nullptr;
    if (!tree->documents().empty())
      if (auto node = lookup(*tree, tree->documents().front(), key))
        if (auto converted = Converter(*tree).value(*node, 0)) value = std::move(*converted);
    values[std::string(key)] = std::move(value);
  }
  return values;
}

}  // namespace

std::optional<json> config_values(std::string_view yaml_text) {
  return config_values(yaml::parse(yaml_text, kMaxConfigBytes));
}

SettingsView get_settings(Shell& shell) {
  SettingsView view;
  const auto config_path = config_yaml_path();
  std::optional<json> values = config_values(read_yaml_file(config_path, kMaxConfigBytes));
  // True means that the file was read and parsed as at most one document; a file that is present
  // but broken counts as false.
  view.config_exists = values.has_value();
  if (values) {
    view.values = std::move(*values);
  } else {
    for (std::string_view key : kSettableKeys) view.values[std::string(key)] = nullptr;
  }

  const auto instance_dir = desktop_instance_dir();
  const auto record = read_deployment(instance_dir);
  view.config_path = path_text(config_path);

  DesktopSettings settings = load_settings(shell);
  view.env = std::move(settings.env);
  view.pass_system_proxy = passes_system_proxy(settings);
  view.system_proxy = detect_system_proxy();

  // Without a deployment record the port, endpoint and version stay empty and come out as null in
  // the JSON.
  if (record) {
    view.port = record->port;
    view.endpoint = record->endpoint;
    view.version = record->core_version;
  }
  view.instance_dir = path_text(instance_dir);
  return view;
}

// The order of the assignments to `out` is the order of the members in the output, since
// ordered_json keeps insertion order. Absent values are written as null, so each member is there
// every time.
ordered_json settings_view_json(const SettingsView& view) {
  auto optional_text = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
  ordered_json env = ordered_json::array();
  for (const auto& var : view.env) env.push_back(ordered_json{{"name", var.name}, {"value", var.value}});
  ordered_json proxy = ordered_json::object();
  proxy["http"] = optional_text(view.system_proxy.http);
  proxy["https"] = optional_text(view.system_proxy.https);
  proxy["socks"] = optional_text(view.system_proxy.socks);
  proxy["bypass"] = view.system_proxy.exceptions;

  ordered_json out = ordered_json::object();
  // `values` keeps its members sorted by name whatever order they were read in.
  out["values"] = ordered_json(view.values);
  out["config_exists"] = view.config_exists;
  out["config_path"] = view.config_path;
  out["env"] = std::move(env);
  out["pass_system_proxy"] = view.pass_system_proxy;
  out["system_proxy"] = std::move(proxy);
  out["port"] = view.port ? ordered_json(*view.port) : ordered_json(nullptr);
  out["endpoint"] = optional_text(view.endpoint);
  out["version"] = optional_text(view.version);
  out["instance_dir"] = view.instance_dir;
  return out;
}

}  // namespace pelorin
