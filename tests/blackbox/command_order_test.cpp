// The panel's commands keep their arrival order through the headless
// launcher, whether the ordered lane is idle or busy with a status whose
// health probe waits on a server that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "support/blackbox.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A loopback port that takes connections (the kernel completes them) and
// never answers: a health probe there waits its whole limit.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port that nothing listens on: a probe there fails at once.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Step {
  std::string command;
  json args = json::object();
};

Step ui_prefs(const std::string& language) {
  return {"set_ui_prefs", {{"trayLabels", json::object()}, {"plctlLanguage", language}}};
}

class CommandOrder : public BlackBoxTest {
 protected:
  // An installed, stopped server on `port`, as the control tool leaves it.
  void installed_on(std::uint16_t port) {
    const std::string p = std::to_string(port);
    write_file(desktop / ".plctl-managed", "");
    write_file(desktop / "deployment.yaml",
               "port: " + p + "\nendpoint: http://127.0.0.1:" + p + "\ncore_version: 1.4.2\n");
  }

  // The PLCTL_LANG of each `start` run the tool logged ("<unset>" when absent).
  std::vector<std::string> start_languages() const {
    std::vector<std::string> seen;
    std::ifstream in(tool_log);
    for (std::string line; std::getline(in, line);) {
      const json run = json::parse(line, nullptr, false);
      if (run.is_discarded() || run["args"].empty() || run["args"][0] != "start") continue;
      seen.push_back(run["env"].value("PLCTL_LANG", "<unset>"));
    }
    return seen;
  }
};

TEST_F(CommandOrder, CommandsAnswerAndTakeEffectInArrivalOrder) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // The phase each status reply reads, in order.
    std::vector<std::string> phases;
    // The language the start run was given, when the steps start one.
    std::optional<std::string> start_language;
  };
  const std::vector<Case> cases = {
      {"language then start", {ui_prefs("en"), {"start"}}, {}, "en"},
      {"status, language, start", {{"status"}, ui_prefs("zh"), {"start"}}, {"stopped"}, "zh"},
      {"two statuses before start", {{"status"}, {"status"}, {"start"}}, {"stopped", "stopped"}, std::nullopt},
      {"status on either side of start",
       {{"get_telemetry"}, {"status"}, {"start"}, {"status"}},
       {"stopped", "starting"},
       std::nullopt},
      {"start between a language and a status",
       {ui_prefs("en"), {"start"}, {"get_telemetry"}, {"status"}},
       {"starting"},
       "en"},
  };
  for (const bool busy : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (busy ? ", lane busy" : ", lane idle"));
      std::filesystem::remove(tool_log);
      // The launcher starts with nothing installed, so that its start-up
      // check starts nothing; the server is "installed" once that check has
      // run (it runs on the lane before any command). The start run hangs,
      // so the phase after it reads "starting" and no server comes up.
      HeadlessLauncher launcher(env({{"PLCTL_STANDIN_HANG", "start"}}));
      ASSERT_TRUE(wait_ready(launcher));
      ASSERT_EQ(ok_reply(launcher, "get_telemetry"), true);
      std::optional<SilentPort> silent;
      if (busy) silent.emplace();
      installed_on(busy ? silent->port() : closed_port());

      std::vector<int> ids;
      int id = 5000;
      for (const Step& s : c.steps) {
        launcher.send({{"invoke", s.command}, {"id", id}, {"args", s.args}});
        ids.push_back(id++);
      }
      std::vector<int> replied;
      std::vector<std::string> phases;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        auto reply = launcher.wait_for(
            [](const json& j) { return j.contains("id") && j["id"].is_number_integer() && j["id"] >= 5000; }, 30s);
        ASSERT_TRUE(reply) << "no reply after " << replied.size();
        replied.push_back((*reply)["id"]);
        ASSERT_TRUE(reply->contains("ok")) << reply->dump();
        const std::size_t at = (*reply)["id"].get<int>() - 5000;
        if (c.steps[at].command == "status") phases.push_back((*reply)["ok"]["phase"]);
      }
      EXPECT_EQ(replied, ids);
      EXPECT_EQ(phases, c.phases);
      if (c.start_language) {
        // The run may log itself a moment after start has answered.
        for (int i = 0; i < 100 && start_languages().empty(); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(start_languages(), std::vector<std::string>{*c.start_language});
      }
      // The exit ends the hanging start run.
      launcher.close_input();
      EXPECT_EQ(launcher.wait_exit(90s), 0);
      std::filesystem::remove_all(desktop);
      kill_standin_server(desktop);
    }
  }
}

}  // namespace
}  // namespace pelorin::test
