// Hostile YAML files: nested deeper than any real file, or far larger. Every
// YAML file the launcher reads must answer at once as a file it cannot read.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app.h"
#include "app/get_settings.h"
#include "app/install.h"
#include "app/save_settings.h"
#include "app/status.h"
#include "common/yaml_tree.h"
#include "instance/deployment.h"
#include "instance/yaml_file.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// nested(3) gives "[[[]]]": the innermost list is empty, so the text holds exactly `depth`
// collections.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// nested_maps(2) gives "{a: {a: x}}".
std::string nested_maps(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "{a: ";
  return out + "x" + std::string(depth, '}');
}
// A flow list of `items` ones.
std::string flat(std::size_t items) {
  // flat(3) gives "[1,1,1]". The text is 2 * items + 1 bytes long and parses to items + 1 nodes,
  // as the list itself is one.
  std::string out = "[";
  for (std::size_t i = 0; i < items; ++i) out += i ? ",1" : "1";
  return out + "]";
}

// The map around "a: " is a level of its own, so only kMaxDepth - 1 lists fit inside it. With 256
// lists the last bracket opens level 257; three characters stand before the first bracket, which
// puts the last at column 3 + 256 = 259. The node bound works the same way: kMaxNodes - 1 items
// and their list make exactly kMaxNodes.
TEST(YamlBounds, DepthAndNodesStopAtTheirBoundWithTheReason) {
  const struct {
    const char* name;
    std::string text;
    // Looked for as a part of the error, so a row may give the whole message with its position or
    // just the reason.
    const char* refusal;  // nullptr: reads
    bool timed = false;
  } cases[] = {
      {"lists at the depth bound", "a: " + nested(yaml::kMaxDepth - 1), nullptr},
      {"lists one deeper", "a: " + nested(yaml::kMaxDepth), "line 1, column 259: collections nested deeper than 256"},
      {"100,000 nested lists", "a: " + nested(100'000), "nested deeper than 256 levels", true},
      {"100,000 nested maps", "a: " + nested_maps(100'000), "nested deeper than 256 levels", true},
      {"300 nested block sequences",
       [] {
         std::string s;
         // Each dash stands one column further right than the one above and so opens a sequence
         // inside it. This nests 300 levels without a bracket, which shows that the bound covers
         // block style too.
         for (std::size_t i = 0; i < 300; ++i) s += std::string(i, ' ') + "-\n";
         return s;
       }(),
       "nested deeper than 256 levels"},
      {"nodes at the bound", flat(yaml::kMaxNodes - 1), nullptr},
      {"one node more", flat(yaml::kMaxNodes), "more than 100000 nodes"},
      {"text over the bound", std::string(yaml::kMaxTextBytes + 1, '#'), "larger than 1048576 bytes"},
      {"not UTF-8", "a: \xff\n", "not valid UTF-8"},
      {"syntax error", "a: [", "line 2, column 1: did not find expected node content"},
      {"undefined alias", "a: *nowhere\n", "line 1, column 4: an alias to an anchor not defined before it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    const Result<yaml::Tree> tree = yaml::parse(c.text);
    // Generous: 100,000 nested lists took 20 s before the depth was bounded.
    if (c.timed) {
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    }
    if (!c.refusal) {
      EXPECT_TRUE(tree) << tree.error();
    } else {
      ASSERT_FALSE(tree);
      EXPECT_NE(tree.error().find(c.refusal), std::string::npos) << tree.error();
    }
  }
}

TEST(YamlBounds, AFileOverItsBoundIsNotReadWhole) {
  TempDir tmp;
  write_file(tmp / "big.yaml", "a: " + std::string(10'000'000, 'x') + "\n");
  // Five bytes with the line break. The bound is inclusive: a limit of 5 reads the file and a
  // limit of 4 refuses it.
  write_file(tmp / "small.yaml", "a: b\n");
  EXPECT_EQ(read_yaml_file(tmp / "big.yaml", 1000), fail("larger than 1000 bytes"));
  EXPECT_TRUE(read_yaml_file(tmp / "small.yaml", 5));
  EXPECT_EQ(read_yaml_file(tmp / "small.yaml", 4), fail("larger than 4 bytes"));
  EXPECT_FALSE(read_yaml_file(tmp / "missing.yaml", 1000));
}

// Readable by itself and ended by a line break, so text added after it starts a new top-level key
// and is the only thing that can make the file unreadable.
const std::string kRecord = "port: 5321\nendpoint: http://127.0.0.1:5321\ncore_version: 2.0.1\n";
const std::string kConfig = "box:\n  enabled: true\n";

// Each YAML file the launcher reads, read the way its reader reads it.
class EveryYamlFile : public ::testing::Test {
 protected:
  fs::path desktop() const { return tmp / "home" / "instances" / "desktop"; }
  fs::path other() const { return tmp / "other"; }
  // Writes the marker file along with the record, so a "not installed" answer comes from the
  // record's content and not from a missing marker.
  void installed(const std::string& record) {
    write_file(desktop() / ".plctl-managed", "");
    write_file(desktop() / "deployment.yaml", record);
  }

  // Members are built in this order and destroyed in reverse: `home` needs the path of `tmp`, and
  // `app` must go before the shell it was built on.
  TempDir tmp;
  ScopedEnv home{"PELORIN_HOME", (tmp / "home").c_str()};
  ScopedEnv path{"PATH", "/usr/bin:/bin"};
  ScopedEnv telemetry{"PELORIN_TELEMETRY", "0"};
  FakeShell shell;
  std::unique_ptr<App> app;
};

TEST_F(EveryYamlFile, DeepOrLargeReadsAsUnreadableAtOnce) {
  shell.data_dir = tmp / "data";
  app = std::make_unique<App>(shell);
  struct Reader {
    const char* name;
    // Places `text` where the reader looks, reads it, and says whether the
    // reader took the file as read.
    std::function<bool(const std::string& text)> read;
  };
  const Reader readers[] = {
      {"status, deployment.yaml",
       [&](const std::string& text) {
         installed(kRecord + text);
         // A record that cannot be read must look the same as no installation.
         return status_snapshot(*app).phase != "not_installed";
       }},
      {"settings view, deployment.yaml",
       [&](const std::string& text) {
         installed(kRecord + text);
         return !settings_view_json(get_settings(shell))["port"].is_null();
       }},
      {"settings view, config.yaml",
       [&](const std::string& text) {
         // Only the configuration is written here. The file is on disk in every case, so
         // "config_exists" has to mean that it could be read.
         write_file(desktop() / "data" / "config.yaml", kConfig + text);
         return settings_view_json(get_settings(shell))["config_exists"].get<bool>();
       }},
      {"settings save, deployment.yaml",
       [&](const std::string& text) {
         installed(kRecord + text);
         const auto saved = save_settings(*app, {}, {}, std::nullopt, false);
         // Saving may fail for another reason and still count: any other error shows that the
         // record was accepted first.
         return saved || saved.error() != "Pelorin is not installed";
       }},
      {"port search, another installation's deployment.yaml",
       [&](const std::string& text) {
         // The port comes before the added text, so finding 6123 would show that a file refused
         // further down had still been used in part.
         write_file(other() / "deployment.yaml", "native_debug_port: 6123\n" + text);
         const json list = {{"instances", json::array({{{"dir", other().string()}}})}};
         const auto used = ports_in_use(list, desktop());
         return std::find(used.begin(), used.end(), 6123) != used.end();
       }},
  };
  const struct {
    const char* name;
    std::string text;
    // The same for all readers. The plain row is the control: it shows that the set-up reads, so a
    // false in the other rows is due to the added text.
    bool read;
  } files[] = {
      {"plain", "extra: [1, 2]\n", true},
      {"100,000-deep flow list", "extra: " + nested(100'000) + "\n", false},
      {"30,000-deep flow list under the size bound", "extra: " + nested(30'000) + "\n", false},
      {"10 MB flow list", "extra: " + flat(5'000'000) + "\n", false},
  };
  for (const auto& reader : readers) {
    for (const auto& file : files) {
      SCOPED_TRACE(std::string(reader.name) + ": " + file.name);
      // Clears what the previous round left. Otherwise a deployment.yaml written for one reader
      // would still be there when the next one writes only config.yaml.
      fs::remove_all(tmp / "home");
      fs::remove_all(other());
      const auto start = Clock::now();
      EXPECT_EQ(reader.read(file.text), file.read);
      // Generous: the nested list alone took 20 s before it was bounded.
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    }
  }
}

}  // namespace
}  // namespace pelorin::test
