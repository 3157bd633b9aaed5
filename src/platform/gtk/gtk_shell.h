#pragma once
// The desktop shell: GTK windows with WebKitGTK web views, the tray icon,
// the opener and the single-instance socket. The panel's files and the
// command channel are served by its SchemeServer, events reach the page
// through its EventPump. Owns the main loop.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_context.h"
#include "platform/gtk/event_pump.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/page_recovery.h"
#include "platform/gtk/scheme_server.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/tray.h"
#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GdkPixbuf GdkPixbuf;

namespace pelorin {

class GtkShell final : public Shell {
 public:
  // The process's arguments: handed to the running instance on a second
  // launch, and read for "--automation" in builds that allow it.
  GtkShell(int argc, char** argv);
  ~GtkShell() override;

  int run(const AppContext& context, AppHandlers handlers) override;

  Status_ emit(const std::string& event, const std::string& payload_json) override;
  Status_ emit_to(const std::string& label, const std::string& event, const std::string& payload_json) override;
  Status_ emit_texts(const std::string& event, std::initializer_list<TextMember> members) override;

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
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Holds the view and, once the page has been lost for good, the
    // window's own message and Reload button in its place (made when first
    // needed).
    GtkWidget* stack = nullptr;
    GtkWidget* fallback = nullptr;
    GtkWidget* fallback_reload = nullptr;
    bool is_main = false;
    std::function<bool(const std::string&, bool)> on_navigation;
    // Its page's process has the page extension, which takes event batches
    // as messages.
    bool page_events = false;
    // The address it was opened on, and how it answers its web process
    // ending.
    std::string url;
    PageRecovery recovery;
    // The address of the page the error page stands in for.
    std::string lost_page;
  };

  // The handlers of the windows', views' and web context's signals.
  struct Signals;

  bool on_main_thread() const;
  // Runs fn on the main thread and waits for its result; `stopped` is the
  // answer once the main loop has ended.
  template <class T, class F>
  T call_on_main(F&& fn, T stopped);
  Status_ with_window(const std::string& label, std::function<Status_(Window&)> fn);

  Status_ build(const AppContext& context);
  Window* find_window(const std::string& label);
  Window* window_of_view(WebKitWebView* view);
  // The window whose top-level widget `window` is.
  Window* window_of_widget(GtkWidget* window);
  Status_ open_window(const WindowSpec& spec, bool is_main, bool center);
  void window_destroyed(GtkWidget* widget);
  // The window's web process has ended unasked: reload its page, or show
  // the error page once it keeps ending.
  void web_process_ended(Window& w);
  // Loads the page that the error page (or the window's own message)
  // stands in for.
  void load_lost_page(Window& w);
  // The page is asked for anew (a user's click or key, an address sent to
  // the window): what loads next counts as the page, and the web view comes
  // back in place of the window's own message.
  void ask_for_page(Window& w);
  // Shows the web view, or the window's own message while the window has no
  // page: a window is never left blank.
  void show_page_or_fallback(Window& w);
  // Whether a view shows the panel's page in the main window: only that
  // page may send commands and hear events.
  bool is_panel_view(WebKitWebView* view);
  std::optional<EventPump::Listener> event_listener(WebKitWebView* view);
  Status_ queue_event(const std::string& target, const std::string& event, const std::string& payload_json);
  bool may_wait_for_room() const;

  void exit_requested(std::optional<int> code);
  void quit(int code);

  std::vector<std::string> argv_;
  bool automation_ = false;
  std::thread::id main_thread_;

  const AppContext* context_ = nullptr;
  AppHandlers handlers_;
  std::filesystem::path data_dir_;

  std::unique_ptr<SchemeServer> schemes_;
  GObjectPtr<WebKitWebContext> web_context_;
  // Set while the main window's page is asked to load: a web process that
  // the engine starts meanwhile shows the panel.
  bool loading_panel_ = false;
  GObjectPtr<GdkPixbuf> icon_;
  std::map<std::string, std::unique_ptr<Window>> windows_;  // main thread only
  std::unique_ptr<TrayIcons> tray_;
  std::unique_ptr<SingleInstance> single_instance_;

  EventPump events_{[this](WebKitWebView* view) { return event_listener(view); }, EventPump::engine_side()};

  std::atomic<bool> loop_running_{false};
  std::atomic<bool> stopped_{false};
  bool quitting_ = false;
  int exit_code_ = 0;
};

}  // namespace pelorin
