#pragma once
// A shell with no desktop behind it, for benchmarks that drive the runner:
// every window, tray and opener call succeeds and does nothing, events go to
// `emit`, and the control tool is looked for in `tool_dir`.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace pelorin::bench {

class SinkShell : public Shell {
 public:
  explicit SinkShell(std::filesystem::path tool_dir) : tool_dir_(std::move(tool_dir)) {}

  int run(const AppContext&, AppHandlers) override { return 0; }
  Status_ emit(const std::string&, const std::string&) override { return {}; }
  Status_ emit_to(const std::string&, const std::string&, const std::string&) override { return {}; }
  bool has_window(const std::string&) override { return false; }
  Status_ window_unminimize(const std::string&) override { return {}; }
  Status_ window_show(const std::string&) override { return {}; }
  Status_ window_focus(const std::string&) override { return {}; }
  Status_ window_hide(const std::string&) override { return {}; }
  Status_ window_navigate(const std::string&, const std::string&) override { return {}; }
  std::vector<std::string> webview_windows() override { return {"main"}; }
  Status_ create_window(const WindowSpec&) override { return {}; }
  Status_ create_tray(const std::string&, const std::string&, const std::vector<MenuEntry>&) override { return {}; }
  Status_ set_tray_menu(const std::string&, const std::vector<MenuEntry>&) override { return {}; }
  Status_ open_url(const std::string&) override { return {}; }
  Status_ open_path(const std::filesystem::path&) override { return {}; }
  Status_ reveal_path(const std::filesystem::path&) override { return {}; }
  void request_exit(int) override {}
  Result<std::filesystem::path> app_data_dir() override { return tool_dir_ / "data"; }
  Result<std::filesystem::path> executable_dir() override { return tool_dir_; }
  void run_on_main(std::function<void()> fn) override { fn(); }

 private:
  std::filesystem::path tool_dir_;
};

}  // namespace pelorin::bench
