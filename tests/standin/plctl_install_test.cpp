// The control-tool stand-in's install: the files it leaves and the progress
// lines the launcher panel reads.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <regex>

#include "standin/harness.h"
#include "support/temp_dir.h"

namespace pelorin::test::standin {
namespace {

// The shapes the panel recognises in progress lines.
const std::regex kStepLine(R"(^\s*(✓|✗)\s+(.+?)\s{2,}[\d.]+s\s*$)");
// Captures the verb and the first word after it. The end is left open, so "Downloading numpy
// (16.2MiB)" gives "Downloading" and "numpy".
const std::regex kDownloadLine(R"(^\s*(Downloading|Downloaded)\s+(\S+))");
// Requires a size in parentheses at the end of the line, such as "(16.2MiB)" or "(3 KB)". A bare
// byte count like "(512 B)" does not match, as the unit letter is mandatory.
const std::regex kSizedEnd(R"(\(\d[\d.]*\s*[KMG]i?B\)\s*$)");

struct StepLine {
  std::string mark;
  std::string title;
};

// Picks the step results out of the progress output and skips other lines. "✓ Write configuration
// 0.3s" gives the mark and "Write configuration": the title may contain single spaces, because
// only two or more spaces before the duration end it.
std::vector<StepLine> step_lines(const ToolRun& run) {
  std::vector<StepLine> steps;
  for (const auto& line : run.err_lines()) {
    std::smatch m;
    if (std::regex_match(line, m, kStepLine)) steps.push_back({m[1], m[2]});
  }
  return steps;
}

// One instance directory and one pair of ports per test. The ports are drawn once, so installing
// twice in a test uses the same ones.
class PlctlInstall : public ::testing::Test {
 protected:
  void TearDown() override { kill_server_by_pid_file(dir_); }

  // A complete install command except for "--output json", which run_plctl adds. The directory
  // must stay at index 2, because the failing-step test replaces it there.
  std::vector<std::string> install_args() const {
    return {"install",
            "--dir",
            dir_.string(),
            "--driver",
            "native",
            "--name",
            "desktop",
            "--yes",
            "--port",
            std::to_string(port_),
            "--plugin-debug-port",
            std::to_string(debug_port_),
            "--verbose"};
  }

  TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path dir_ = home_ / "instances" / "desktop";
  std::uint16_t port_ = free_port();
  std::uint16_t debug_port_ = free_port();
};

TEST_F(PlctlInstall, WritesTheInstanceFilesAndOneEnvelope) {
  ToolRun run = run_plctl(install_args());
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  nlohmann::json env = run.json();
  ASSERT_TRUE(env.is_object()) << "stdout must be exactly one JSON document: " << run.out;
  EXPECT_EQ(env["ok"], true);
  EXPECT_TRUE(env["error"].is_null());

  EXPECT_TRUE(fs::is_regular_file(dir_ / ".plctl-managed"));

  YAML::Node record = YAML::LoadFile((dir_ / "deployment.yaml").string());
  EXPECT_EQ(record["port"].as<int>(), port_);
  EXPECT_EQ(record["endpoint"].as<std::string>(), "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(record["core_version"].as<std::string>(), "1.4.2");
  EXPECT_EQ(record["native_debug_port"].as<int>(), debug_port_);
  // A yaml-cpp node used as a condition tells whether the key exists, not what it holds. A fresh
  // record must therefore lack the key; even "uninstalled: false" would fail.
  EXPECT_FALSE(record["uninstalled"]);

  YAML::Node config = YAML::LoadFile((dir_ / "data" / "config.yaml").string());
  // These are the defaults of a new configuration. Other tests rely on them, for example on
  // "local" as the backend that a later change or migration is compared with.
  EXPECT_EQ(config["proxy"]["http"].as<std::string>(), "");
  EXPECT_EQ(config["proxy"]["https"].as<std::string>(), "");
  EXPECT_EQ(config["api"]["webhook_prefix"].as<std::string>(), "");
  EXPECT_TRUE(config["plugin"]["github_mirror"]["enabled"].as<bool>());
  EXPECT_EQ(config["plugin"]["tool_call_timeout_seconds"].as<int>(), 180);
  EXPECT_TRUE(config["box"]["enabled"].as<bool>());
  EXPECT_EQ(config["box"]["backend"].as<std::string>(), "local");

  std::string log = read_file(dir_ / "logs" / "pelorin.log");
  ASSERT_FALSE(log.empty());
  // "[stamp] LEVEL logger (file:line) message", the shape the panel cleans.
  std::regex log_line(R"(^\[[^\]]*\]\s+[A-Z]+\s+[\w.<>]+\s+\([\w./-]+:\d+\)\s*\S.*$)");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, log_line)) << line;

  std::uint64_t cached = 0;
  // Adds up the files left in the download cache. The iterator throws when the directory does not
  // exist, so the install has to create it.
  for (const auto& e : fs::recursive_directory_iterator(home_ / "tools" / "cache")) {
    if (e.is_regular_file()) cached += e.file_size();
  }
  EXPECT_GT(cached, 0u);
}

TEST_F(PlctlInstall, ReportsSixStepsAndItsDownloadsInThePanelsShapes) {
  ToolRun run = run_plctl(install_args());
  ASSERT_EQ(run.exit_code, 0) << run.err;

  auto steps = step_lines(run);
  ASSERT_EQ(steps.size(), 6u) << run.err;
  for (const auto& s : steps) EXPECT_EQ(s.mark, "✓");

  std::vector<std::string> started, finished;
  for (const auto& line : run.err_lines()) {
    std::smatch m;
    if (!std::regex_search(line, m, kDownloadLine)) continue;
    std::string name = m[2];
    // Addresses and names starting with "cpython-" are left out of the pairing, so they need
    // neither a size nor a matching "Downloaded" line.
    if (std::regex_search(name, std::regex("^(https?:|cpython-)"))) continue;
    if (m[1] == "Downloaded") {
      finished.push_back(name);
    } else {
      // Only the opening line of a download has to carry a size; the closing line is matched by
      // name alone.
      EXPECT_TRUE(std::regex_search(line, kSizedEnd)) << line;
      started.push_back(name);
    }
  }
  EXPECT_FALSE(started.empty());
  // Compares order as well as content: downloads must finish in the order they were announced, and
  // none may stay open.
  EXPECT_EQ(started, finished);

  // The downloads happen inside the fourth step, which the panel's download
  // meter watches: every download line comes after the third step line.
  auto lines = run.err_lines();
  // Finds the third step by its English title, so this works only without a language override.
  auto third = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Write configuration") != std::string::npos; });
  auto first_download =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Downloading", 0) == 0; });
  // Compares positions in the same vector. If the configuration line is missing, third is the end
  // iterator and the check fails, as nothing comes after it.
  EXPECT_LT(third, first_download);
}

// Only the titles may change with the language. Marks, spacing and durations must still match the
// pattern, or the panel would lose the steps.
TEST_F(PlctlInstall, ChineseProgressKeepsTheStepShape) {
  ToolRun run = run_plctl(install_args(), {{"PLCTL_LANG", "zh"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto steps = step_lines(run);
  ASSERT_EQ(steps.size(), 6u) << run.err;
  EXPECT_EQ(steps[0].title, "检查系统环境");
}

TEST_F(PlctlInstall, FailingStepIsNamedAndLaterStepsDoNotRun) {
  // The step names in the order they run; the loop index depends on it.
  const std::vector<std::string> ids = {"check", "prepare", "config", "download", "dependencies", "register"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    // A new home for each round, so files from an earlier failure cannot affect the checks at the
    // end.
    TempDir tmp;
    fs::path dir = tmp / "home" / "instances" / "desktop";
    auto args = install_args();
    args[2] = dir.string();
    ToolRun run = run_plctl(args, {{"PLCTL_STANDIN_FAIL_STEP", ids[i]}});
    EXPECT_EQ(run.exit_code, 1);
    nlohmann::json env = run.json();
    ASSERT_TRUE(env.is_object()) << run.out;
    EXPECT_EQ(env["ok"], false);
    EXPECT_EQ(env["data"]["step"], ids[i]);
    EXPECT_FALSE(env["error"]["message"].get<std::string>().empty());

    auto steps = step_lines(run);
    // Steps before the failing one still report success, and nothing follows it. For "config", at
    // index 2, that makes three lines, the last marked as failed.
    ASSERT_EQ(steps.size(), i + 1) << run.err;
    EXPECT_EQ(steps.back().mark, "✗");
    // Holds even for "register", the last step: neither the marker nor the deployment record may
    // be left behind by an install that failed.
    EXPECT_FALSE(fs::exists(dir / ".plctl-managed"));
    EXPECT_FALSE(fs::exists(dir / "deployment.yaml"));
  }
}

TEST_F(PlctlInstall, BusyPortFailsTheCheckStep) {
  // Hold the web port the way another program would.
  Child holder(tool_path("pelorin-standin-collector"),
               {"--port", std::to_string(port_), "--out", (tmp_ / "posts.txt").string()});
  // The holder starts in the background, so the test waits until the port accepts connections;
  // otherwise the install might still find it free.
  ASSERT_TRUE(wait_until([&] { return !port_refuses(port_); }));

  ToolRun run = run_plctl(install_args());
  nlohmann::json env = run.json();
  EXPECT_EQ(env["ok"], false);
  EXPECT_EQ(env["data"]["step"], "check");
  EXPECT_NE(env["error"]["message"].get<std::string>().find(std::to_string(port_)), std::string::npos);
}

TEST_F(PlctlInstall, ReinstallKeepsTheServersConfiguration) {
  ASSERT_EQ(run_plctl(install_args()).exit_code, 0);
  // Picks a value other than the default "local", so a configuration written anew by the second
  // install would be noticed.
  ASSERT_EQ(run_plctl({"sysconfig", "set", "box.backend", "docker", "--dir", dir_.string(), "--yes"}).exit_code, 0);
  ASSERT_EQ(run_plctl({"start", "--dir", dir_.string()}).exit_code, 0);

  // A second install over a running instance stops it first, so its port is
  // free again, and leaves the configuration alone.
  ToolRun again = run_plctl(install_args());
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(YAML::LoadFile((dir_ / "data" / "config.yaml").string())["box"]["backend"].as<std::string>(), "docker");
  // The reinstall stops the server and does not start it again, so the port must refuse
  // connections.
  EXPECT_TRUE(port_refuses(port_));
}

}  // namespace
}  // namespace pelorin::test::standin
