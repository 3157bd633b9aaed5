#pragma once
// A Shell that records what the launcher asks of the desktop, for unit tests.
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace pelorin::test {

class FakeShell : public Shell {
 public:
  struct Event {
    std::string target;  // "all" or a window label
    std::string name;
    std::string payload;  // JSON text
  };

  std::filesystem::path data_dir;  // app_data_dir(); empty means "unknown"
  std::filesystem::path exe_dir;   // executable_dir(); empty means "unknown"

  int run(const AppContext&, AppHandlers) override { return 0; }

  Status_ emit(const std::string& event, const std::string& payload) override;
  Status_ emit_to(const std::string& label, const std::string& event, const std::string& payload) override;

  bool has_window(const std::string& label) override;
  Status_ window_unminimize(const std::string& label) override { return action("unminimize", label); }
  Status_ window_show(const std::string& label) override { return action("show", label); }
  Status_ window_focus(const std::string& label) override { return action("focus", label); }
  Status_ window_hide(const std::string& label) override { return action("hide", label); }
  Status_ window_navigate(const std::string& label, const std::string& url) override {
    return action("navigate", label + " " + url);
  }
  std::vector<std::string> webview_windows() override;
  Status_ create_window(const WindowSpec& spec) override;

  Status_ create_tray(const std::string& id, const std::string& tooltip, const std::vector<MenuEntry>& menu) override;
  Status_ set_tray_menu(const std::string& id, const std::vector<MenuEntry>& menu) override;

  Status_ open_url(const std::string& url) override { return action("open_url", url); }
  Status_ open_path(const std::filesystem::path& p) override { return action("open_path", p.string()); }
  Status_ reveal_path(const std::filesystem::path& p) override { return action("reveal_path", p.string()); }

  void request_exit(int code) override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> executable_dir() override;
  void run_on_main(std::function<void()> fn) override { fn(); }

  // Recorded calls, copied under the lock.
  std::vector<Event> events();
  std::vector<std::string> actions();  // "show main", "open_url https://…", "exit 0", …
  std::vector<MenuEntry> tray_menu();
  std::vector<WindowSpec> created_windows();

  std::vector<std::string> windows{"main"};  // labels that exist
  std::optional<std::string> fail_with;      // makes every window, tray and opener call fail

 private:
  Status_ action(const std::string& what, const std::string& arg);
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> actions_;
  std::vector<MenuEntry> menu_;
  std::vector<WindowSpec> created_;
};

}  // namespace pelorin::test
