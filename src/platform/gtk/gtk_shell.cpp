#include "platform/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/json_text.h"
#include "platform/assets.h"
#include "platform/default_icon.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/opener.h"
#include "platform/paths.h"

namespace pelorin {

namespace {

// Set once the main loop has ended: jobs still queued then are dropped, as
// the windows and requests they refer to are going away.
std::atomic<bool> g_loop_ended{false};

// Runs a std::function once on the main loop, never re-entrantly.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (!g_loop_ended) (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string percent_decode(std::string_view in) {
  const GCharPtr out(g_uri_unescape_segment(in.data(), in.data() + in.size(), nullptr));
  if (!out) return std::string(in);
  return std::string(out.get());
}

// The string's bytes without a copy; with `nul`, its terminating NUL too.
GBytesPtr bytes_of(std::string text, bool nul = false) {
  auto* owned = new std::string(std::move(text));
  return GBytesPtr(g_bytes_new_with_free_func(
      owned->c_str(), owned->size() + (nul ? 1 : 0), [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
}

GObjectPtr<GInputStream> stream_of(std::string bytes) {
  return GObjectPtr<GInputStream>(g_memory_input_stream_new_from_bytes(bytes_of(std::move(bytes)).get()));
}

// Answers a custom-scheme request with a status, a content type, a body and
// extra headers.
void finish_request(WebKitURISchemeRequest* request, unsigned status, const char* reason,
                    const std::string& content_type, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto length = static_cast<gint64>(body.size());
  const GObjectPtr<GInputStream> stream = stream_of(std::move(body));
  const GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // The header list replaces the response's headers, so it carries the
  // content type too.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes ownership of h
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// What every answer on the command scheme carries: only the panel's page
// may read it.
const std::vector<std::pair<std::string, std::string>>& panel_cors() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", GtkShell::kPanelOrigin}};
  return headers;
}

// The request's body, read to its end (at most `limit` bytes).
Result<std::string> read_body(WebKitURISchemeRequest* request, size_t limit) {
  const GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
  std::string out;
  if (!body) return out;
  char buffer[65536];
  for (;;) {
    GErrorPtr error;
    const gssize n = g_input_stream_read(body.get(), buffer, sizeof buffer, nullptr, error.out());
    if (n < 0) return fail(std::string("cannot read the request body: ") + message_of(error, "read error"));
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > limit) return fail("the request body is too large");
  }
  return out;
}

constexpr size_t kMaxCommandBody = 64u << 20;

// A command's pending answer. The reply may come from any thread; the
// request is finished on the main thread. A request whose command never
// replies is answered with an error when its last reference goes.
class PendingReply {
 public:
  explicit PendingReply(WebKitURISchemeRequest* request) : request_(add_ref(request)) {}
  ~PendingReply() {
    if (!done_.exchange(true)) send(fail("the command ended without a reply"));
  }
  void reply(Result<std::string> result) {
    if (done_.exchange(true)) return;
    send(std::move(result));
  }

 private:
  void send(Result<std::string> result) {
    // The job holds the reference until it has run, or is dropped unrun.
    post_to_main([request = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(std::move(request_)),
                  result = std::move(result)] {
      if (result)
        finish_request(request->get(), 200, "OK", "application/json", *result, panel_cors());
      else
        finish_request(request->get(), 400, "Bad Request", "text/plain; charset=utf-8", result.error(), panel_cors());
    });
  }

  GObjectPtr<WebKitURISchemeRequest> request_;
  std::atomic<bool> done_{false};
};

GObjectPtr<GdkPixbuf> pixbuf_of(const DefaultIcon& icon) {
  const GBytesPtr bytes(g_bytes_new_static(icon.rgba, icon.size));
  return GObjectPtr<GdkPixbuf>(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
}

#ifdef PELORIN_AUTOMATION
using ApplicationInfoPtr = Owned<WebKitApplicationInfo, webkit_application_info_unref>;
#endif

bool starts_with_panel_origin(const char* uri) { return uri && page_extension::is_panel_page(uri); }

}  // namespace

GtkShell::GtkShell(int argc, char** argv) : argv_(argv, argv + argc) {
#ifdef PELORIN_AUTOMATION
  for (const auto& a : argv_)
    if (a == "--automation") automation_ = true;
#endif
}

GtkShell::~GtkShell() = default;

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

template <class T, class F>
T GtkShell::call_on_main(F&& fn, T stopped) {
  if (on_main_thread()) return fn();
  if (stopped_) return stopped;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post_to_main([promise, fn = std::forward<F>(fn)]() mutable { promise->set_value(fn()); });
  // The loop may end before the job runs; then the job never will.
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (stopped_) return stopped;
  return future.get();
}

Result<std::filesystem::path> GtkShell::app_data_dir() {
  if (!data_dir_.empty()) return data_dir_;
  if (!context_) return fail("the application is not built yet");
  return app_data_dir_for(context_->identifier);
}

Result<std::filesystem::path> GtkShell::executable_dir() { return current_executable_dir(); }

void GtkShell::run_on_main(std::function<void()> fn) { post_to_main(std::move(fn)); }

// ---------------------------------------------------------------- lifecycle

int GtkShell::run(const AppContext& context, AppHandlers handlers) {
  main_thread_ = std::this_thread::get_id();
  context_ = &context;
  handlers_ = std::move(handlers);

  auto data_dir = app_data_dir_for(context.identifier);
  if (!data_dir) {
    std::fprintf(stderr, "error while building %s: %s\n", context.package_description.c_str(),
                 data_dir.error().c_str());
    return 101;
  }
  data_dir_ = *data_dir;

  // One launcher per user: before anything else, hand this launch to the
  // running instance if there is one.
  {
    // The data directory holds the launcher's own files and the web view's
    // storage: private to the user when this launch creates it.
    std::error_code ec;
    if (std::filesystem::create_directories(data_dir_, ec))
      std::filesystem::permissions(data_dir_, std::filesystem::perms::owner_all, ec);
    std::vector<std::string> args = argv_;
    std::string cwd;
    if (char* dir = getcwd(nullptr, 0)) {
      cwd = dir;
      free(dir);
    }
    auto acquired = SingleInstance::acquire(SingleInstance::socket_path(context.identifier, data_dir_), args, cwd);
    if (!acquired) {  // never a second instance: end with the reason
      std::fprintf(stderr, "cannot start %s: %s\n", context.package_description.c_str(), acquired.error().c_str());
      return 1;
    }
    if (!acquired->primary) return 0;
    single_instance_ = std::move(acquired->primary);
  }

  if (auto built = build(context); !built) {
    std::fprintf(stderr, "error while building %s: %s\n", context.package_description.c_str(), built.error().c_str());
    single_instance_.reset();
    return 101;
  }
  if (!context.default_icon) {
    std::fputs("bundle icon\n", stderr);
    single_instance_.reset();
    return 101;
  }
  icon_ = pixbuf_of(*context.default_icon);
  gtk_window_set_default_icon(icon_.get());

  if (single_instance_)
    single_instance_->listen([this](std::vector<std::string> args, std::string cwd) {
      if (handlers_.on_second_instance) handlers_.on_second_instance(std::move(args), std::move(cwd));
    });

  // The system asking the launcher to end is an exit request with code 0.
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->exit_requested(0);
          return G_SOURCE_CONTINUE;
        },
        this);

  // When the loop is ready: the configured windows, then setup.
  post_to_main([this, &context] {
    WindowSpec main;
    main.label = context.main_window.label;
    main.url = std::string(kPanelOrigin) + "/" + context.main_window.url;
    main.title = context.main_window.title;
    main.width = context.main_window.width;
    main.height = context.main_window.height;
    main.min_width = context.main_window.min_width;
    main.min_height = context.main_window.min_height;
    if (auto made = open_window(main, true, context.main_window.center); !made) {
      std::fprintf(stderr, "error while building %s: %s\n", context.package_description.c_str(), made.error().c_str());
      quit(101);
      return;
    }
    if (auto ok = handlers_.setup ? handlers_.setup() : Status_{}; !ok) {
      std::fprintf(stderr, "setup failed: %s\n", ok.error().c_str());
      quit(1);
      return;
    }
    if (handlers_.on_run_event) handlers_.on_run_event(RunEvent{RunEvent::Kind::Ready, std::nullopt});
  });

  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  stopped_ = true;
  g_loop_ended = true;

  // Close the web views and their context, so that WebKit ends its helper
  // processes in order and the page's storage is written out.
  auto remaining = std::move(windows_);
  windows_.clear();
  for (auto& [label, w] : remaining)
    if (w->window) {
      g_signal_handlers_disconnect_by_data(w->view, this);
      g_signal_handlers_disconnect_by_data(w->window, this);
      gtk_widget_destroy(w->window);
    }
  remaining.clear();
  tray_.reset();
  web_context_.reset();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  single_instance_.reset();
  return exit_code_;
}

Status_ GtkShell::build(const AppContext& context) {
  if (!context.assets) return fail("the panel's files are not embedded");
  int argc = 1;
  char* arg0 = argv_.empty() ? const_cast<char*>("pelorin-desktop") : argv_[0].data();
  char* argv_storage[] = {arg0, nullptr};
  char** argv = argv_storage;
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display");
  // Both parts of the windows' class are the application identifier, which
  // also names the menu entry: the desktop groups the windows under it.
  g_set_prgname(context.identifier.c_str());
  gdk_set_program_class(context.identifier.c_str());
  g_set_application_name(context.main_window.title.c_str());

  // The web view's storage lives below the per-application data directory,
  // so the panel's local storage persists across runs.
  const std::string base_data = (data_dir_ / "webview").string();
  const std::string base_cache = (data_dir_ / "webview-cache").string();
  const GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", base_data.c_str(), "base-cache-directory", base_cache.c_str(), nullptr));
  web_context_ = GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(manager.get()));
  webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The web processes' side of event delivery sits beside the launcher; a
  // page whose process goes without it still takes events, as scripts.
  if (auto dir = current_executable_dir(); dir && std::filesystem::is_directory(*dir / page_extension::kDir))
    webkit_web_context_set_web_extensions_directory(web_context_.get(), (*dir / page_extension::kDir).c_str());
  // Each web process starts as a view's page loads; the extension in it is
  // told whether that page is the panel.
  g_signal_connect(web_context_.get(), "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext* context, gpointer self) {
                     webkit_web_context_set_web_extensions_initialization_user_data(
                         context, g_variant_new_boolean(static_cast<GtkShell*>(self)->loading_panel_));
                   }),
                   this);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  for (const char* scheme : {kPanelScheme, kCommandScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(
      web_context_.get(), kPanelScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve_panel(request); }, this,
      nullptr);
  webkit_web_context_register_uri_scheme(
      web_context_.get(), kCommandScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve_command(request); },
      this, nullptr);

#ifdef PELORIN_AUTOMATION
  // Test builds: WebKitWebDriver may drive the real main window.
  webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
  g_signal_connect(web_context_.get(), "automation-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     const ApplicationInfoPtr info(webkit_application_info_new());
                     webkit_application_info_set_name(info.get(), shell->context_->short_name.c_str());
                     webkit_automation_session_set_application_info(session, info.get());
                     g_signal_connect(session, "create-web-view",
                                      G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                        auto* s = static_cast<GtkShell*>(self);
                                        for (auto& [label, w] : s->windows_)
                                          if (w->is_main && webkit_web_view_is_controlled_by_automation(w->view)) {
                                            gtk_widget_show(w->window);
                                            return w->view;
                                          }
                                        return nullptr;
                                      }),
                                      self);
                   }),
                   this);
#endif
  return {};
}

void GtkShell::request_exit(int code) {
  post_to_main([this, code] { exit_requested(code); });
}

void GtkShell::exit_requested(std::optional<int> code) {
  if (quitting_) return;
  if (handlers_.on_run_event && handlers_.on_run_event(RunEvent{RunEvent::Kind::ExitRequested, code}))
    return;  // refused
  const int c = code.value_or(0);
  quitting_ = true;
  // From here on a later launch is not shown this instance: it waits until
  // this one has ended and then starts by itself.
  if (single_instance_) single_instance_->leave();
  // The exit clean-up blocks this thread while it waits for the running tool
  // to end; a runner waiting for room in the queue must not hold it up.
  events_.close();
  if (handlers_.on_run_event) handlers_.on_run_event(RunEvent{RunEvent::Kind::Exit, c});
  quit(c);
}

void GtkShell::quit(int code) {
  quitting_ = true;
  events_.close();
  exit_code_ = code;
  stopped_ = true;
  if (loop_running_) gtk_main_quit();
}

// ---------------------------------------------------------------- windows

GtkShell::Window* GtkShell::find_window(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkShell::Window* GtkShell::window_of_view(WebKitWebView* view) {
  for (auto& [label, w] : windows_)
    if (w->view == view) return w.get();
  return nullptr;
}

Status_ GtkShell::open_window(const WindowSpec& spec, bool is_main, bool center) {
  if (windows_.contains(spec.label)) return fail("a webview with label `" + spec.label + "` already exists");
  auto w = std::make_unique<Window>();
  w->label = spec.label;
  w->is_main = is_main;
  w->on_navigation = spec.on_navigation;

  const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  if (!spec.init_script.empty()) {
    const Owned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  const GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  // The panel is a small, mostly still page: drawn without a GL compositor
  // it starts sooner and takes far less memory (no GL context in the web
  // process). Other pages keep WebKit's default.
  if (is_main)
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const bool controlled = is_main && automation_;
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                         "user-content-manager", content.get(), "settings", settings.get(),
                                         "is-controlled-by-automation", controlled ? TRUE : FALSE, nullptr));

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (icon_) gtk_window_set_icon(window, icon_.get());
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  // A page may not open windows, close its window or leave for elsewhere
  // unless the window's navigation guard allows it.
  g_signal_connect(w->view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   this);
  g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {}), this);
  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* shell = static_cast<GtkShell*>(self);
                     Window* win = shell->window_of_view(view);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     bool allow = true;
                     if (win && win->is_main)
                       allow = starts_with_panel_origin(uri);
                     else if (win && win->on_navigation)
                       allow = win->on_navigation(uri ? uri : "", webkit_navigation_action_is_user_gesture(action));
                     if (allow)
                       webkit_policy_decision_use(decision);
                     else
                       webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->forget_event_page(view);
                   }),
                   this);
  g_signal_connect(w->view, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitUserMessage* message, gpointer self) -> gboolean {
                     if (std::string_view(webkit_user_message_get_name(message)) != page_extension::kReady)
                       return FALSE;
                     if (Window* win = static_cast<GtkShell*>(self)->window_of_view(view)) win->page_events = true;
                     return TRUE;
                   }),
                   this);
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     Window* win = shell->window_of_view(view);
                     if (win) win->page_events = false;
                     shell->forget_event_page(view);
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || shell->stopped_) return;
                     std::fputs("the web view's process ended; reloading the page\n", stderr);
                     shell->loading_panel_ = win && win->is_main;
                     webkit_web_view_reload(view);
                     shell->loading_panel_ = false;
                   }),
                   this);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     for (auto& [label, win] : shell->windows_)
                       if (win->window == widget) {
                         const std::string l = label;
                         if (shell->handlers_.on_window_event &&
                             shell->handlers_.on_window_event(l, WindowEventKind::CloseRequested)) {
                           gtk_widget_hide(widget);
                           return TRUE;  // kept
                         }
                         return FALSE;
                       }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                     static_cast<GtkShell*>(self)->window_destroyed(widget);
                   }),
                   this);
  g_signal_connect(w->window, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     for (auto& [label, win] : shell->windows_)
                       if (win->window == widget && shell->handlers_.on_window_event)
                         shell->handlers_.on_window_event(std::string(label), WindowEventKind::Focused);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(w->window, "focus-out-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     for (auto& [label, win] : shell->windows_)
                       if (win->window == widget && shell->handlers_.on_window_event)
                         shell->handlers_.on_window_event(std::string(label), WindowEventKind::Unfocused);
                     return FALSE;
                   }),
                   this);

  WebKitWebView* view = w->view;
  GtkWidget* top = w->window;
  windows_[spec.label] = std::move(w);
  loading_panel_ = is_main;
  webkit_web_view_load_uri(view, spec.url.c_str());
  loading_panel_ = false;
  gtk_widget_show_all(top);
  return {};
}

void GtkShell::window_destroyed(GtkWidget* widget) {
  std::string label;
  for (auto& [l, w] : windows_)
    if (w->window == widget) label = l;
  if (label.empty()) return;
  forget_event_page(windows_[label]->view);
  windows_.erase(label);
  if (handlers_.on_window_event) handlers_.on_window_event(label, WindowEventKind::Destroyed);
  // With no window left the shell asks to exit without a code, which the
  // launcher refuses: it stays in the tray.
  if (windows_.empty() && !quitting_) exit_requested(std::nullopt);
}

Status_ GtkShell::with_window(const std::string& label, std::function<Status_(Window&)> fn) {
  return call_on_main<Status_>(
      [this, label, fn = std::move(fn)]() -> Status_ {
        Window* w = find_window(label);
        if (!w) return fail("window not found: " + label);
        return fn(*w);
      },
      fail("the application has ended"));
}

bool GtkShell::has_window(const std::string& label) {
  return call_on_main<bool>([this, label] { return find_window(label) != nullptr; }, false);
}

Status_ GtkShell::window_unminimize(const std::string& label) {
  return with_window(label, [](Window& w) -> Status_ {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}

Status_ GtkShell::window_show(const std::string& label) {
  return with_window(label, [](Window& w) -> Status_ {
    gtk_widget_show(w.window);
    return {};
  });
}

Status_ GtkShell::window_focus(const std::string& label) {
  return with_window(label, [](Window& w) -> Status_ {
    gtk_window_present(GTK_WINDOW(w.window));
    return {};
  });
}

Status_ GtkShell::window_hide(const std::string& label) {
  return with_window(label, [](Window& w) -> Status_ {
    gtk_widget_hide(w.window);
    // The unmap request waits in the display connection's buffer until the
    // main loop next turns; the exit clean-up blocks the loop right after
    // hiding, so the request is sent, and answered, now.
    gdk_display_sync(gtk_widget_get_display(w.window));
    return {};
  });
}

Status_ GtkShell::window_navigate(const std::string& label, const std::string& url) {
  return with_window(label, [url](Window& w) -> Status_ {
    webkit_web_view_load_uri(w.view, url.c_str());
    return {};
  });
}

std::vector<std::string> GtkShell::webview_windows() {
  return call_on_main<std::vector<std::string>>(
      [this] {
        std::vector<std::string> labels;
        for (const auto& [label, w] : windows_) labels.push_back(label);
        return labels;
      },
      {});
}

Status_ GtkShell::create_window(const WindowSpec& spec) {
  return call_on_main<Status_>([this, spec] { return open_window(spec, false, spec.center); },
                               fail("the application has ended"));
}

// ---------------------------------------------------------------- events

bool GtkShell::may_use_bridge(WebKitWebView* view, WebKitURISchemeRequest* request) {
  Window* w = view ? window_of_view(view) : nullptr;
  if (!w || !w->is_main) return false;
  if (!starts_with_panel_origin(webkit_web_view_get_uri(view))) return false;
  if (request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (origin && std::string_view(origin) != kPanelOrigin) return false;
  }
  return true;
}

Status_ GtkShell::queue_event(std::string target, const std::string& event, const std::string& payload_json) {
  // Checked and put in the form the page's script takes on the producer's
  // thread, once per event.
  std::string payload;
  payload.reserve(payload_json.size() + 16);
  if (!append_ascii_json(payload, payload_json)) return fail("the payload of event " + event + " is not JSON");
  // Threads other than the main one wait for room; the main thread cannot
  // wait for itself, and nothing drains the queue once the loop has ended.
  const bool may_wait = !on_main_thread() && !stopped_;
  if (events_.push(QueuedEvent{std::move(target), event, std::move(payload)}, may_wait))
    post_to_main([this] { deliver_events(); });
  return {};
}

void GtkShell::deliver_events() {
  if (in_flight_ >= kBatchesInFlight) return;
  const std::vector<QueuedEvent> batch = events_.take();
  if (batch.empty()) return;
  Window* w = event_page_ ? window_of_view(event_page_) : nullptr;
  std::vector<const QueuedEvent*> mine;
  // Only the main window's own page hears events.
  if (w && may_use_bridge(w->view, nullptr))
    for (const QueuedEvent& e : batch)
      if (e.target.empty() || e.target == w->label) mine.push_back(&e);
  if (mine.empty()) {
    if (events_.delivered()) post_to_main([this] { deliver_events(); });
    return;
  }
  // No completion callback: the page acknowledges each batch as its call
  // starts. Two batches may be on their way at once, so the page takes the
  // next as soon as it is done with one instead of waiting for the
  // acknowledgement to travel to the shell and a new batch to come back.
  if (w->page_events) {
    // The page's extension hands the list to the page: the batch travels as
    // one message and is read as JSON, never kept as script source.
    const GBytesPtr json = bytes_of(event_batch_json(mine), true);
    webkit_web_view_send_message_to_page(
        w->view,
        webkit_user_message_new(page_extension::kBatch,
                                g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, json.get(), TRUE)),
        nullptr, nullptr, nullptr);
  } else {
    const std::string script = dispatch_batch_script(mine);
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  // Below the bound the queue goes back to scheduling passes; at the bound
  // it stays "delivering" until an acknowledgement.
  if (++in_flight_ < kBatchesInFlight && events_.delivered()) post_to_main([this] { deliver_events(); });
}

void GtkShell::serve_events(WebKitURISchemeRequest* request, WebKitWebView* view) {
  finish_request(request, 204, "No Content", "text/plain", "", panel_cors());
  // The page has just loaded and takes events from now on, or a batch has
  // reached it.
  event_page_ = view;
  if (in_flight_ == 0)
    deliver_events();
  else if (in_flight_-- == kBatchesInFlight && events_.delivered())
    deliver_events();
}

void GtkShell::forget_event_page(WebKitWebView* view) {
  if (!view || view != event_page_) return;
  event_page_ = nullptr;
  if (std::exchange(in_flight_, 0) == kBatchesInFlight) (void)events_.delivered();
  deliver_events();
}

Status_ GtkShell::emit(const std::string& event, const std::string& payload_json) {
  return queue_event({}, event, payload_json);
}

Status_ GtkShell::emit_to(const std::string& label, const std::string& event, const std::string& payload_json) {
  return queue_event(label, event, payload_json);
}

// ---------------------------------------------------------------- schemes

void GtkShell::serve_panel(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr));
  std::string host, path;
  if (parsed) {
    host = g_uri_get_host(parsed.get()) ? g_uri_get_host(parsed.get()) : "";
    path = percent_decode(g_uri_get_path(parsed.get()));
  }
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = host == "app" ? find_asset(*context_->assets, path) : nullptr;
  if (!asset) {
    finish_request(request, 404, "Not Found", "text/plain; charset=utf-8", "not found", {});
    return;
  }
  auto bytes = decompress_asset(*asset);
  if (!bytes) {
    finish_request(request, 500, "Internal Server Error", "text/plain; charset=utf-8", bytes.error(), {});
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers = {{"X-Content-Type-Options", "nosniff"}};
  if (std::string_view(asset->content_type) == "text/html")
    headers.emplace_back("Content-Security-Policy", page_security_policy(*context_, *asset));
  finish_request(request, 200, "OK", asset->content_type, std::move(*bytes), headers);
}

void GtkShell::serve_command(WebKitURISchemeRequest* request) {
  const auto& cors = panel_cors();
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (!may_use_bridge(view, request)) {
    finish_request(request, 403, "Forbidden", "text/plain; charset=utf-8", "forbidden", cors);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "OPTIONS") {
    finish_request(request, 204, "No Content", "text/plain", "",
                   {{"Access-Control-Allow-Origin", kPanelOrigin},
                    {"Access-Control-Allow-Methods", "POST"},
                    {"Access-Control-Allow-Headers", "Content-Type"}});
    return;
  }
  if (!method || std::string_view(method) != "POST") {
    finish_request(request, 405, "Method Not Allowed", "text/plain; charset=utf-8", "commands are sent with POST",
                   cors);
    return;
  }
  const std::string path =
      webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  const std::string name = percent_decode(path.starts_with("/") ? std::string_view(path).substr(1) : path);
  if (name == kEventsName) {
    serve_events(request, view);
    return;
  }

  auto body = read_body(request, kMaxCommandBody);
  if (!body) {
    finish_request(request, 400, "Bad Request", "text/plain; charset=utf-8", body.error(), cors);
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;

  Invocation invocation;
  invocation.name = name;
  if (type && std::string_view(type) == "application/octet-stream") {
    invocation.payload = Invocation::Bytes{std::move(*body)};
  } else {
    if (body->empty()) *body = "{}";
    if (!nlohmann::json::accept(*body)) {
      finish_request(request, 400, "Bad Request", "text/plain; charset=utf-8",
                     "the arguments of command " + name + " are not JSON", cors);
      return;
    }
    invocation.payload = Invocation::Json{std::move(*body)};
  }
  auto pending = std::make_shared<PendingReply>(request);
  invocation.reply = [pending](Result<std::string> result) { pending->reply(std::move(result)); };
  pending.reset();
  if (!handlers_.invoke || !handlers_.invoke(invocation)) invocation.reply(fail("Command " + name + " not found"));
}

// ---------------------------------------------------------------- tray, opener

Status_ GtkShell::create_tray(const std::string& id, const std::string& tooltip, const std::vector<MenuEntry>& menu) {
  return call_on_main<Status_>(
      [this, id, tooltip, menu]() -> Status_ {
        if (!tray_) {
          // The status area shows an icon file: the default window icon, written
          // once below the data directory.
          const auto dir = data_dir_ / "tray";
          std::error_code ec;
          std::filesystem::create_directories(dir, ec);
          const auto png = dir / (context_->short_name + "-tray.png");
          GErrorPtr error;
          if (!icon_ || !gdk_pixbuf_save(icon_.get(), png.c_str(), "png", error.out(), nullptr))
            return fail(std::string("cannot write the tray icon: ") + message_of(error, "no icon"));
          tray_ = std::make_unique<TrayIcons>(png, context_->identifier, [this](const std::string& item) {
            if (handlers_.on_tray_menu) handlers_.on_tray_menu(item);
          });
        }
        return tray_->create(id, tooltip, menu);
      },
      fail("the application has ended"));
}

Status_ GtkShell::set_tray_menu(const std::string& id, const std::vector<MenuEntry>& menu) {
  return call_on_main<Status_>(
      [this, id, menu]() -> Status_ {
        if (!tray_) return fail("tray icon not found: " + id);
        return tray_->set_menu(id, menu);
      },
      fail("the application has ended"));
}

Status_ GtkShell::open_url(const std::string& url) {
  return call_on_main<Status_>([url] { return open_uri_with_default(url); }, fail("the application has ended"));
}

Status_ GtkShell::open_path(const std::filesystem::path& path) {
  return call_on_main<Status_>([path] { return open_path_with_default(path); }, fail("the application has ended"));
}

Status_ GtkShell::reveal_path(const std::filesystem::path& path) {
  return call_on_main<Status_>([path] { return reveal_in_file_manager(path); }, fail("the application has ended"));
}

}  // namespace pelorin
