/*
 * Tests two layers: config_values, which turns YAML text into a fixed set of keys, and
 * get_settings, which joins those values with the stored settings, the system proxy and the
 * installation's record. The fixture redirects the home, the data directory and the search path
 * into a temporary directory, and a script named scutil supplies the proxy settings. Tests arrange
 * files first and then compare the view after it has been turned into JSON text. Broken, cyclic or
 * hugely expanding YAML has to end in no result or in nulls, without hanging.
 */
#include "app/get_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The seven values with the given ones filled in.
json values_with(const json& given) {
  json out = json::object();
  // A key that is not found is reported as null rather than left out, so each expected object
  // starts with all of them.
  for (auto key : kSettableKeys) out[std::string(key)] = nullptr;
  for (const auto& [k, v] : given.items()) out[k] = v;
  return out;
}

struct ValuesCase {
  const char* name;
  std::string yaml;
  std::optional<json> expected;  // none: the text is not a configuration document
};

TEST(ConfigValues, ReadsNestedKeysOnly) {
  // Text that is not one valid YAML document gives no result at all, while an empty file is valid
  // and gives only nulls. A value JSON cannot hold, such as .inf or a mapping with a list as key,
  // becomes null without harming its neighbours: https stays "kept". Plain scalars are typed, so
  // 0x10 is 16, while quotes or !!str keep text. In the expected values, doubled braces build an
  // object and a plain pair of strings builds a list.
  const ValuesCase cases[] = {
      {"not UTF-8", "proxy:\n  http: \xff\xfe\n", std::nullopt},
      {"not YAML", "proxy: [http\n", std::nullopt},
      {"two documents", "box:\n  enabled: true\n---\nbox:\n  enabled: false\n", std::nullopt},
      // Once an endless, allocating loop in the YAML loader.
      {"a lone comma", ",", std::nullopt},
      {"empty file", "", values_with({})},
      {"nested booleans and text",
       "plugin:\n  github_mirror:\n    enabled: false\nbox:\n  enabled: true\n  backend: docker\n",
       values_with({{"plugin.github_mirror.enabled", false}, {"box.enabled", true}, {"box.backend", "docker"}})},
      {"flat key with dots is not found", "plugin.tool_call_timeout_seconds: 180\n", values_with({})},
      {"nested number", "plugin:\n  tool_call_timeout_seconds: 180\n",
       values_with({{"plugin.tool_call_timeout_seconds", 180}})},
      {"parent is text, not a mapping", "proxy: http://p.example:3128\n", values_with({})},
      {"list value", "proxy:\n  http:\n    - a\n    - b\n", values_with({{"proxy.http", {"a", "b"}}})},
      {"quoted number stays text", "plugin:\n  tool_call_timeout_seconds: \"180\"\n",
       values_with({{"plugin.tool_call_timeout_seconds", "180"}})},
      {"scalar kinds",
       "proxy:\n  http: ~\n  https: 0x10\napi:\n  webhook_prefix: 1.5\nbox:\n  enabled: .inf\n  backend: !!str true\n",
       values_with({{"proxy.https", 16}, {"api.webhook_prefix", 1.5}, {"box.backend", "true"}})},
      {"custom tag becomes a one-member object", "box:\n  backend: !env DOCKER_HOST\n",
       values_with({{"box.backend", {{"!env", "DOCKER_HOST"}}}})},
      {"custom tag on a parent is looked through", "box: !local\n  enabled: true\n",
       values_with({{"box.enabled", true}})},
      {"mapping value with number and boolean keys", "proxy:\n  http:\n    1: a\n    true: b\n",
       values_with({{"proxy.http", {{"1", "a"}, {"true", "b"}}}})},
      {"mapping value with a list key", "proxy:\n  http:\n    ? [x]\n    : a\n  https: kept\n",
       values_with({{"proxy.https", "kept"}})},
      {"a key that is not text does not match", "box:\n  enabled: 1\ntrue: x\n", values_with({{"box.enabled", 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_values(c.yaml), c.expected);
  }
}

TEST(ConfigValues, AliasLoopsAndExpansionsEndAsNull) {
  // An anchor that contains its own alias is a cycle; nine levels of tenfold
  // aliases describe a billion nodes. Neither may hang or crash the reader.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // With i = 1 this writes a1 as a list of ten aliases to a0: one placed before the inner loop and
  // nine added by it. Each level multiplies by ten, so a9 stands for 10^9 copies of a0.
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) laughs += ", " + prev;
    laughs += "]\n";
  }
  // The member after the huge one shows that giving up on backend does not stop the rest from
  // being read.
  laughs += "box:\n  backend: *a9\n  enabled: true\n";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(config_values(laughs), values_with({{"box.enabled", true}}));
  // The list contains itself, so http ends as null, while https beside it is still read.
  EXPECT_EQ(config_values("proxy:\n  http: &loop [*loop]\n  https: x\n"), values_with({{"proxy.https", "x"}}));
  // Generous: the point is that it does not walk a billion nodes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ConfigValues, MembersComeOutSorted) {
  auto values = config_values("proxy:\n  https: s\n  http: h\nbox:\n  backend: b\napi:\n  webhook_prefix: w\n");
  ASSERT_TRUE(values);
  // The input has proxy first and api last. Comparing the text rather than the parsed object is
  // what makes the order count, since two JSON objects are equal in any order.
  EXPECT_EQ(values->dump(),
            R"({"api.webhook_prefix":"w","box.backend":"b","box.enabled":null,"plugin.github_mirror.enabled":null,)"
            R"("plugin.tool_call_timeout_seconds":null,"proxy.http":"h","proxy.https":"s"})");
}

class GetSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Held by pointer in a member because the variables are set in SetUp but must last through the
    // test body. env_ is declared after dir, so these objects are destroyed before the directory
    // is.
    env_.push_back(std::make_unique<ScopedEnv>("PELORIN_HOME", (dir / "home").c_str()));
    // Only the scutil written by a test is found.
    fs::create_directories(dir / "path");
    // The test's directory comes first, and /usr/bin and /bin stay so that the scutil script can
    // find cat.
    env_.push_back(std::make_unique<ScopedEnv>("PATH", ((dir / "path").string() + ":/usr/bin:/bin").c_str()));
    shell.data_dir = dir / "data";
  }

  fs::path instance() const { return dir / "home" / "instances" / "desktop"; }
  // `extra` is appended to the record as further YAML lines, so it has to end with its own
  // newline.
  void installed(const std::string& extra = "") {
    write_file(instance() / ".plctl-managed", "");
    write_file(instance() / "deployment.yaml",
               "port: 5321\nendpoint: http://127.0.0.1:5321\ncore_version: 2.0.1\n" + extra);
  }
  // The output goes into its own file and the script only prints it, so the text needs no shell
  // quoting.
  void scutil(const std::string& output) {
    write_file(dir / "scutil-output", output);
    write_file(dir / "path" / "scutil", "#!/bin/sh\ncat '" + (dir / "scutil-output").string() + "'\n");
    fs::permissions(dir / "path" / "scutil", fs::perms::owner_all);
  }
  std::string view_text() { return settings_view_json(get_settings(shell)).dump(); }

  TempDir dir;
  FakeShell shell;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(GetSettings, NothingInstalledOrStored) {
  const std::string d = instance().string();
  // With nothing on disk, config_path and instance_dir are still filled in, and pass_system_proxy
  // is true by default. There is no scutil script here, which gives null proxies and an empty
  // bypass list. The whole text is compared, so member order counts too.
  EXPECT_EQ(view_text(),
            R"({"values":{"api.webhook_prefix":null,"box.backend":null,"box.enabled":null,)"
            R"("plugin.github_mirror.enabled":null,"plugin.tool_call_timeout_seconds":null,"proxy.http":null,)"
            R"("proxy.https":null},"config_exists":false,"config_path":")" +
                d +
                R"(/data/config.yaml","env":[],"pass_system_proxy":true,)"
                R"("system_proxy":{"http":null,"https":null,"socks":null,"bypass":[]},)"
                R"("port":null,"endpoint":null,"version":null,"instance_dir":")" +
                d + R"("})");
}

TEST_F(GetSettings, EverythingPresent) {
  installed();
  write_file(instance() / "data" / "config.yaml", "box:\n  enabled: true\n");
  // B stands before A to show that the stored order is kept, and false differs from the default
  // seen with nothing stored.
  write_file(dir / "data" / "settings.json",
             R"({"env":[{"name":"B","value":"2"},{"name":"A","value":"1"}],"pass_system_proxy":false})");
  scutil("HTTPEnable : 1\nHTTPProxy : web.example\nHTTPPort : 3128\nExceptionsList : <array> {\n  0 : *.local\n}\n");
  const json view = json::parse(view_text());
  EXPECT_EQ(view["values"]["box.enabled"], true);
  EXPECT_EQ(view["config_exists"], true);
  EXPECT_EQ(view["env"], json::parse(R"([{"name":"B","value":"2"},{"name":"A","value":"1"}])"));
  EXPECT_EQ(view["pass_system_proxy"], false);
  EXPECT_EQ(view["system_proxy"],
            json::parse(R"({"http":"http://web.example:3128","https":null,"socks":null,"bypass":["*.local"]})"));
  EXPECT_EQ(view["port"], 5321);
  EXPECT_EQ(view["endpoint"], "http://127.0.0.1:5321");
  EXPECT_EQ(view["version"], "2.0.1");
}

TEST_F(GetSettings, RecordVisibility) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool record_shown;
  };
  const Case cases[] = {
      {"install pending does not hide the record",
       [&] { installed(), write_file(dir / "home" / "instances" / "desktop.install-pending", ""); }, true},
      {"marked uninstalled", [&] { installed("uninstalled: true\n"); }, false},
      {"no management marker", [&] { installed(), fs::remove(instance() / ".plctl-managed"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty home, so a marker or record from the case before cannot
    // decide the result.
    fs::remove_all(dir / "home");
    c.arrange();
    const json view = json::parse(view_text());
    // Port, endpoint and version appear or vanish together, as all three come from the record.
    EXPECT_EQ(view["port"].is_null(), !c.record_shown);
    EXPECT_EQ(view["endpoint"].is_null(), !c.record_shown);
    EXPECT_EQ(view["version"].is_null(), !c.record_shown);
    // The two paths do not depend on the record, so they are expected even when it is hidden.
    EXPECT_EQ(view["instance_dir"], instance().string());
    EXPECT_EQ(view["config_path"], (instance() / "data" / "config.yaml").string());
  }
}

TEST_F(GetSettings, ConfigThatIsNotAFileReadsAsMissing) {
  installed();
  fs::create_directories(instance() / "data");
  // A FIFO has a name in the directory but is no regular file, and opening it for reading would
  // normally block until a writer came.
  ASSERT_EQ(::mkfifo((instance() / "data" / "config.yaml").c_str(), 0600), 0);
  const json view = json::parse(view_text());  // must not wait for a writer
  EXPECT_EQ(view["config_exists"], false);
  EXPECT_EQ(view["values"], values_with({}));
}

}  // namespace
}  // namespace pelorin::test
