#pragma once
// A shell made of lines: commands, clicks and window requests arrive as JSON
// lines on standard input; events and every desktop action leave as JSON
// lines on standard output. It runs the launcher's real start-up, setup and
// handlers, so tests can drive the whole launcher without a desktop.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/app_context.h"
#include "platform/shell.h"

namespace pelorin {

class HeadlessShell final : public Shell {
 public:
  int run(const AppContext& context, AppHandlers handlers) override;

  Status_ emit(const std::string& event, const std::string& payload_json) override;
  Status_ emit_to(const std::string& label, const std::string& event, const std::string& payload_json) override;

  bool has_window(const std::string& label) override;
  Status_ window_unminimize(const std::string& label) override;
  Status_ window_show(const std::string& label) override;
  Status_ window_focus(const std::string& label) override;
  Status_ window_hide(const std::string& label) override;
  Status_ window_navigate(const std::string& label, const std::string& url) override;
  std::vector<std::string> webview_windows() override;
  Status_ create_window(const WindowSpec& spec) override;

  Status_ create_tray(const std::string& id, const std::string& tooltip, const std::vector<MenuEntry>& menu) override;
  Status_ set_tray_menu(const std::string& id, const std::vector<MenuEntry>& menu) override;

  Status_ open_url(const std::string& url) override;
  Status_ open_path(const std::filesystem::path& path) override;
  Status_ reveal_path(const std::filesystem::path& path) override;

  void request_exit(int code) override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> executable_dir() override;
  void run_on_main(std::function<void()> fn) override;

 private:
  struct Window {
    WindowSpec spec;
  };

  void write_line(const std::string& line);
  void handle_line(const std::string& line);
  void exit_requested(std::optional<int> code);
  Status_ window_action(const char* action, const std::string& label);
  Status_ opener(const char* action, const std::string& key, const std::string& value);
  void reader_loop();

  AppHandlers handlers_;
  std::string identifier_;

  std::mutex out_mutex_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  int exit_code_ = 0;

  std::mutex state_mutex_;  // windows, trays and the opener switch
  std::map<std::string, Window> windows_;
  std::vector<std::string> trays_;
  std::optional<std::string> opener_failure_;
};

}  // namespace pelorin
