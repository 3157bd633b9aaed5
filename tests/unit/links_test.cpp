/*
 * Checks what the app hands to the desktop shell to open: web links, the cloud page, the desktop
 * instance's folders and config file, and the installed server's address. The fake shell records
 * an action as text when it succeeds and can be told to fail, so a test sees both what was opened
 * and what was refused. PELORIN_HOME points into a temporary directory, where the tests lay out
 * the instance files that the openers look for. Usage events reach a local collector some time
 * after the call, so tests wait for them.
 */
#include "app/links.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "identity.h"
#include "support/collector.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "support/tool_test.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(LinkAllowed, OnlyTheMakersOriginsAndWhatLiesBelowThem) {
  const std::string docs = identity::kDocsOrigin;
  ASSERT_TRUE(docs.starts_with("https://"));
  const std::string host = docs.substr(8);
  std::string upper_host = docs;
  upper_host[8] = static_cast<char>(std::toupper(upper_host[8]));

  struct Case {
    std::string url;
    bool allowed;
  };
  // A link passes when it is exactly an allowed origin or when the origin is followed directly by
  // "/" or "?". Beginning with the origin is not enough: ".evil.example/" continues the host name,
  // and "@evil.example/" turns the origin into user information for another host. A "#" is
  // accepted further on, as in "/guide/install?lang=en#top", but not right after the origin.
  const Case cases[] = {
      {docs, true},
      {docs + "/", true},
      {docs + "/guide/install?lang=en#top", true},
      {docs + "?q=proxy", true},
      {docs + "?q#part", true},
      {identity::kSiteOrigin, true},
      {std::string(identity::kMarketOrigin) + "/plugins", true},
      {std::string(identity::kCloudUrl) + "/pricing", true},
      // Byte for byte: what follows "/" or "?" is never parsed.
      {docs + "/zh/\u6307\u5357", true},
      {docs + "/caf\u00e9", true},
      {docs + "?q=a b", true},
      {docs + "/a b", true},
      {docs + "/\\@evil.example/", true},
      // The account service is the marketplace's host; no fifth origin.
      {std::string(identity::kAccountOrigin) + "/login",
       std::string(identity::kAccountOrigin) == identity::kMarketOrigin},
      {docs + ".evil.example/", false},
      {docs + "evil.example", false},
      {"http://" + host, false},
      {"HTTPS://" + host, false},
      {upper_host, false},
      {docs + " ", false},
      {" " + docs, false},
      {docs + "#section", false},
      {docs + ":443/", false},
      {"https://user@" + host + "/", false},
      {docs + "@evil.example/", false},
      {docs + "\\@evil.example/", false},
      {"https://evil.example/" + host, false},
      {"javascript:alert(1)//" + host, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(link_allowed(c.url), c.allowed);
  }
}

TEST(CloudPage, CampaignQueryOnTheHostedOffering) {
  EXPECT_EQ(cloud_page_url(),
            std::string(identity::kCloudUrl) + "/?utm_source=pelorin_desktop&utm_medium=app&utm_campaign=desktop_beta");
}

// An opener that can fail to open while revealing still works.
class OpenerShell : public FakeShell {
 public:
  // Affects open_path alone, while fail_with of the base class also stops opening addresses and
  // revealing. A failure set here returns before the base class records an action.
  std::optional<std::string> open_fails;
  Status_ open_path(const fs::path& p) override {
    if (open_fails) return fail(*open_fails);
    return FakeShell::open_path(p);
  }
};

class Openers : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.push_back(std::make_unique<ScopedEnv>("PELORIN_HOME", (dir / "home").c_str()));
    shell.data_dir = dir / "data";
  }
  fs::path desktop() const { return dir / "home" / "instances" / "desktop"; }
  // Writes what makes the desktop instance count as installed: the management marker and a
  // deployment file. The endpoint given here is the address open_in_browser() later hands over.
  void installed(const std::string& endpoint) {
    write_file(desktop() / ".plctl-managed", "");
    write_file(desktop() / "deployment.yaml", "port: 5300\nendpoint: " + endpoint + "\ncore_version: 1.0.0\n");
  }

  // The order of these members matters: the collector needs the directory, and the telemetry
  // address needs the collector.
  TempDir dir;
  Collector collector{dir / "usage.jsonl"};
  ScopedEnv usage_url{"PELORIN_DESKTOP_TELEMETRY_URL", collector.url().c_str()};
  // Unset for the test, so a value inherited from the environment cannot decide whether events are
  // sent.
  ScopedEnv usage_on{"PELORIN_TELEMETRY", nullptr};
  OpenerShell shell;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(Openers, LinkOpensOnlyWhenAllowed) {
  const std::string page = std::string(identity::kDocsOrigin) + "/guide";
  EXPECT_TRUE(open_link(shell, page));
  EXPECT_EQ(open_link(shell, "https://evil.example/"), fail("link not allowed"));
  // From here on the browser fails, and a failed opening leaves no action, so the list below holds
  // just the first call.
  shell.fail_with = "no browser";
  EXPECT_EQ(open_link(shell, page), fail("no browser"));
  EXPECT_EQ(shell.actions(), std::vector<std::string>{"open_url " + page});
}

TEST_F(Openers, CloudClickIsRecordedEvenWhenTheBrowserFails) {
  shell.fail_with = "no browser";
  EXPECT_EQ(open_cloud(shell, std::nullopt), fail("no browser"));
  auto record = collector.wait_for(operation_is("cloud_cta_click"));
  ASSERT_TRUE(record);
  // The event records the click, so its outcome is "ok" although the browser failed. A call
  // without a source is reported as "panel".
  EXPECT_EQ((*record)["outcome"], "ok");
  EXPECT_EQ((*record)["features"]["source"], "panel");

  shell.fail_with.reset();
  EXPECT_TRUE(open_cloud(shell, "tray"));
  EXPECT_EQ(shell.actions(), std::vector<std::string>{"open_url " + cloud_page_url()});
  // Waiting for the operation name would be satisfied at once by the first click's record, so this
  // loop looks for the source "tray" and gives up after 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool tray_seen = false;
  while (!tray_seen && std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : collector.records()) tray_seen = tray_seen || r["features"]["source"] == "tray";
    if (!tray_seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(tray_seen);
}

TEST_F(Openers, FolderKindPicksAFixedPath) {
  // The kind is compared with "logs" and "data" and never joined to a path. Anything else, such as
  // "LOGS" or "../../etc", opens the instance directory itself.
  const std::pair<std::string, fs::path> cases[] = {
      {"logs", desktop() / "logs"}, {"data", desktop() / "data"}, {"LOGS", desktop()}, {"", desktop()},
      {"../../etc", desktop()},     {"logs/..", desktop()},
  };
  for (const auto& [kind, path] : cases) EXPECT_TRUE(open_folder(shell, kind)) << kind;
  std::vector<std::string> expected;
  for (const auto& [kind, path] : cases) expected.push_back("open_path " + path.string());
  // Nothing was created: the folders are handed over whether or not they exist.
  EXPECT_EQ(shell.actions(), expected);
  EXPECT_FALSE(fs::exists(desktop()));

  shell.open_fails = "No such file or directory";
  EXPECT_EQ(open_folder(shell, "logs"), fail("No such file or directory"));
}

TEST_F(Openers, ConfigFileOpensOrIsRevealed) {
  EXPECT_EQ(open_config_file(shell), fail("config.yaml does not exist yet; start Pelorin once first"));

  // config.yaml is a link to the real file: revealing shows the real one.
  write_file(dir / "real" / "config.yaml", "a: 1\n");
  fs::create_directories(desktop() / "data");
  fs::create_symlink(dir / "real" / "config.yaml", desktop() / "data" / "config.yaml");
  EXPECT_TRUE(open_config_file(shell));
  // When opening fails the file is revealed instead, and the call still succeeds. The first action
  // shows the link's own path, the second the resolved one.
  shell.open_fails = "no handler";
  EXPECT_TRUE(open_config_file(shell));
  EXPECT_EQ(shell.actions(),
            (std::vector<std::string>{"open_path " + (desktop() / "data" / "config.yaml").string(),
                                      "reveal_path " + fs::canonical(dir / "real" / "config.yaml").string()}));

  // Opening still fails with "no handler" and now revealing fails too; the caller gets the error
  // of the second attempt.
  shell.fail_with = "no file manager";
  EXPECT_EQ(open_config_file(shell), fail("no file manager"));
  // A dangling link counts as no file at all.
  fs::remove(dir / "real" / "config.yaml");
  EXPECT_EQ(open_config_file(shell), fail("config.yaml does not exist yet; start Pelorin once first"));
}

TEST_F(Openers, BrowserOpensTheInstalledServer) {
  EXPECT_EQ(open_in_browser(shell, std::nullopt), fail("Pelorin is not installed"));
  installed("http://127.0.0.1:5300");
  // The install-pending marker outweighs complete instance files: the server counts as not
  // installed until it is removed.
  write_file(dir / "home" / "instances" / "desktop.install-pending", "");
  EXPECT_EQ(open_in_browser(shell, "tray"), fail("Pelorin is not installed"));
  // Neither refusal prepared a usage event (the first would store an id).
  EXPECT_FALSE(fs::exists(dir / "data" / "telemetry.json"));
  EXPECT_TRUE(shell.actions().empty());

  fs::remove(dir / "home" / "instances" / "desktop.install-pending");
  EXPECT_TRUE(open_in_browser(shell, std::nullopt));
  EXPECT_EQ(shell.actions(), std::vector<std::string>{"open_url http://127.0.0.1:5300"});
  auto record = collector.wait_for(operation_is("open_browser"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["features"]["source"], "panel");

  // An address that is not a web address never reaches the opener.
  installed("file:///etc/passwd");
  auto refused = open_in_browser(shell, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not a web address"), std::string::npos);
  EXPECT_EQ(shell.actions().size(), 1u);
}

}  // namespace
}  // namespace pelorin::test
