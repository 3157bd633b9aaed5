#pragma once
// The Shell port: the only way the launcher's logic reaches the desktop.
// The GTK shell and the headless test shell both implement it.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace pelorin {

struct AppContext;  // platform/app_context.h

// One entry of a tray menu: an item with an id and a label, or a separator.
struct MenuEntry {
  std::string id;
  std::string text;
  bool separator = false;
};

// A web-view window created in code (the dashboard).
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool center = false;      // centred on the screen when created
  std::string init_script;  // runs in every page before its own scripts
  // Asked for every navigation of the window's web view; false cancels it.
  // `by_user` is false for a navigation that no user action started: an
  // embedded frame loading, a page that moves on by itself, a redirect of
  // such a load, or the shell's own load of the window's address.
  std::function<bool(const std::string& url, bool by_user)> on_navigation;
};

// A command request from a web view. The payload is a JSON document (as text)
// or raw bytes; `reply` must be called exactly once, from any thread.
struct Invocation {
  struct Json {
    std::string text;
  };
  struct Bytes {
    std::string data;
  };
  std::string name;
  std::variant<Json, Bytes> payload;
  // Success carries one compact JSON value as text; failure an error text.
  std::function<void(Result<std::string>)> reply;
};

enum class TrayIconEvent { LeftUp, LeftDown, RightUp, DoubleClick, Enter, Move, Leave };

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Reopen, Exit };
  Kind kind = Kind::Ready;
  std::optional<int> exit_code;  // for ExitRequested
};

// Everything run() registers with the shell before building the application.
struct AppHandlers {
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
  // Answers whether the name was served; when false the shell replies
  // "Command {} not found" itself.
  std::function<bool(Invocation&)> invoke;
  std::function<Status_()> setup;
  // Returns true to keep the window open (the close is cancelled).
  std::function<bool(const std::string& label, WindowEventKind)> on_window_event;
  // Returns true to refuse an exit request.
  std::function<bool(const RunEvent&)> on_run_event;
  std::function<void(const std::string& item_id)> on_tray_menu;
  std::function<void(TrayIconEvent)> on_tray_icon;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // --- lifecycle, used by run() only ---
  // Builds the application from the configuration and runs the event loop on
  // the calling thread; returns the process exit code once the loop ends.
  virtual int run(const AppContext& context, AppHandlers handlers) = 0;

  // --- events to web views; the payload is one JSON value as text ---
  virtual Status_ emit(const std::string& event, const std::string& payload_json) = 0;
  virtual Status_ emit_to(const std::string& label, const std::string& event, const std::string& payload_json) = 0;
  // An event whose payload is an object of text members, keys in the order
  // given: a shell may write the texts straight into what it sends (a flood
  // of progress lines). By default, emit() of that object.
  using TextMember = std::pair<std::string_view, std::string_view>;
  virtual Status_ emit_texts(const std::string& event, std::initializer_list<TextMember> members);

  // --- windows, by label ---
  virtual bool has_window(const std::string& label) = 0;
  virtual Status_ window_unminimize(const std::string& label) = 0;
  virtual Status_ window_show(const std::string& label) = 0;
  virtual Status_ window_focus(const std::string& label) = 0;
  virtual Status_ window_hide(const std::string& label) = 0;
  virtual Status_ window_navigate(const std::string& label, const std::string& url) = 0;
  virtual std::vector<std::string> webview_windows() = 0;
  virtual Status_ create_window(const WindowSpec& spec) = 0;

  // --- tray ---
  virtual Status_ create_tray(const std::string& id, const std::string& tooltip,
                              const std::vector<MenuEntry>& menu) = 0;
  // Replaces the menu of the tray icon registered under `id`.
  virtual Status_ set_tray_menu(const std::string& id, const std::vector<MenuEntry>& menu) = 0;

  // --- opener ---
  virtual Status_ open_url(const std::string& url) = 0;
  virtual Status_ open_path(const std::filesystem::path& path) = 0;
  virtual Status_ reveal_path(const std::filesystem::path& path) = 0;

  // --- process ---
  virtual void request_exit(int code) = 0;
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> executable_dir() = 0;
  virtual void run_on_main(std::function<void()> fn) = 0;
};

}  // namespace pelorin
