#include "platform/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <utility>

#include "platform/default_icon.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/opener.h"
#include "platform/gtk/page_extension/heap_pace.h"
#include "platform/gtk/page_extension/messages.h"
#include "platform/paths.h"

namespace pelorin {

namespace {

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

// Each handler's last argument is the shell.
struct GtkShell::Signals {
  static gboolean exit_signal(gpointer self);
  static void initialize_web_extensions(WebKitWebContext* context, gpointer self);
#ifdef PELORIN_AUTOMATION
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* automation_web_view(WebKitAutomationSession*, gpointer self);
#endif
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void close(WebKitWebView*, gpointer);
  static gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self);
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean user_message_received(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
  static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean delete_event(GtkWidget* widget, GdkEvent*, gpointer self);
  static void destroy(GtkWidget* widget, gpointer self);
  static gboolean key_press(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static void fallback_reload(GtkButton* button, gpointer self);
  static gboolean focus_in(GtkWidget* widget, GdkEvent*, gpointer self);
  static gboolean focus_out(GtkWidget* widget, GdkEvent*, gpointer self);
  // Tells the launcher about a window's focus.
  static void focus_changed(GtkShell* shell, GtkWidget* widget, WindowEventKind kind);
};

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
  events_.set_main_label(context.main_window.label);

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

  // This launch is the one that stays, and answers the panel's polls.
  page_extension::pace_heap_scavenger(context.package_description.c_str());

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
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, Signals::exit_signal, this);

  // When the loop is ready: the configured windows, then setup.
  post_to_main([this, &context] {
    WindowSpec main;
    main.label = context.main_window.label;
    main.url = std::string(page_extension::kPanelOrigin) + "/" + context.main_window.url;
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
  main_loop_ended();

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
  // GTK names the application to assistive technology by its program name, the identifier; use its own name.
  ATK_OBJECT_GET_CLASS(atk_get_root())->get_name = +[](AtkObject*) { return g_get_application_name(); };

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
  g_signal_connect(web_context_.get(), "initialize-web-extensions", G_CALLBACK(Signals::initialize_web_extensions),
                   this);

  schemes_ = std::make_unique<SchemeServer>(
      context,
      SchemeServer::Handlers{
          .is_panel_view = [this](WebKitWebView* view) { return is_panel_view(view); },
          // The page posts as it loads, then once for each batch that came to
          // it as a script; a load always follows a commit, which forgot the
          // page before.
          .events_posted =
              [this](WebKitWebView* view) {
                if (events_.takes_events(view))
                  events_.batch_taken(view, EventPump::Route::Script);
                else
                  events_.page_loaded(view);
              },
          .invoke = [this](Invocation& invocation) { return handlers_.invoke && handlers_.invoke(invocation); },
      });
  schemes_->register_schemes(web_context_.get());

#ifdef PELORIN_AUTOMATION
  // Test builds: WebKitWebDriver may drive the real main window.
  webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
  g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(Signals::automation_started), this);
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

GtkShell::Window* GtkShell::window_of_widget(GtkWidget* window) {
  for (auto& [label, w] : windows_)
    if (w->window == window) return w.get();
  return nullptr;
}

Status_ GtkShell::open_window(const WindowSpec& spec, bool is_main, bool center) {
  if (windows_.contains(spec.label)) return fail("a webview with label `" + spec.label + "` already exists");
  auto w = std::make_unique<Window>();
  w->label = spec.label;
  w->is_main = is_main;
  w->on_navigation = spec.on_navigation;
  w->url = spec.url;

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
  w->stack = gtk_stack_new();
  // Sized by what it shows: the message, once made, never holds the page's
  // window larger.
  gtk_stack_set_homogeneous(GTK_STACK(w->stack), FALSE);
  gtk_container_add(GTK_CONTAINER(w->stack), GTK_WIDGET(w->view));
  gtk_container_add(GTK_CONTAINER(w->window), w->stack);

  // A page may not open windows, close its window or leave for elsewhere
  // unless the window's navigation guard allows it.
  g_signal_connect(w->view, "create", G_CALLBACK(Signals::create), this);
  g_signal_connect(w->view, "close", G_CALLBACK(Signals::close), this);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(Signals::decide_policy), this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(Signals::load_changed), this);
  g_signal_connect(w->view, "user-message-received", G_CALLBACK(Signals::user_message_received), this);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(Signals::web_process_terminated), this);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(Signals::delete_event), this);
  g_signal_connect(w->window, "destroy", G_CALLBACK(Signals::destroy), this);
  // Ahead of the page: keys that stand for a reload while the page is lost.
  g_signal_connect(w->window, "key-press-event", G_CALLBACK(Signals::key_press), this);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(Signals::focus_in), this);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(Signals::focus_out), this);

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
  Window* w = window_of_widget(widget);
  if (!w) return;
  const std::string label = w->label;
  events_.forget_page(w->view);
  windows_.erase(label);
  if (handlers_.on_window_event) handlers_.on_window_event(label, WindowEventKind::Destroyed);
  // With no window left the shell asks to exit without a code, which the
  // launcher refuses: it stays in the tray.
  if (windows_.empty() && !quitting_) exit_requested(std::nullopt);
}

void GtkShell::web_process_ended(Window& w) {
  const bool on_error_page = w.recovery.page_lost();
  const PageRecovery::Step step = w.recovery.process_ended(PageRecovery::Clock::now());
  if (step == PageRecovery::Step::Nothing) {
    // No process is left to show anything: the window shows its own message
    // and button, which load the page again when the user asks.
    std::fputs("the error page's process keeps ending; the page loads again when the user asks for it\n", stderr);
    show_page_or_fallback(w);
    return;
  }
  // The process that shows the page next starts now.
  loading_panel_ = w.is_main;
  if (step == PageRecovery::Step::Reload) {
    std::fputs("the web view's process ended; reloading the page\n", stderr);
    webkit_web_view_reload(w.view);
  } else {
    if (on_error_page) {
      std::fputs("the error page's process ended; showing the error page again\n", stderr);
    } else {
      std::fputs("the web view's process keeps ending; showing an error page\n", stderr);
      const char* uri = webkit_web_view_get_uri(w.view);
      w.lost_page = uri && *uri ? uri : w.url;
    }
    webkit_web_view_load_alternate_html(w.view, page_ended_html(w.lost_page).c_str(), w.lost_page.c_str(), nullptr);
  }
  loading_panel_ = false;
}

void GtkShell::load_lost_page(Window& w) {
  std::fputs("loading the page again at the user's request\n", stderr);
  ask_for_page(w);
  loading_panel_ = w.is_main;
  webkit_web_view_load_uri(w.view, w.lost_page.empty() ? w.url.c_str() : w.lost_page.c_str());
  loading_panel_ = false;
}

void GtkShell::ask_for_page(Window& w) {
  w.recovery.page_requested();
  show_page_or_fallback(w);
}

void GtkShell::show_page_or_fallback(Window& w) {
  if (!w.recovery.nothing_shown()) {
    gtk_stack_set_visible_child(GTK_STACK(w.stack), GTK_WIDGET(w.view));
    return;
  }
  if (!w.fallback) {
    // The title, the detail and the button, in the middle of the window, in
    // the system's theme.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(box), 32);

    GtkWidget* title = gtk_label_new(kPageEndedTitle);
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    pango_attr_list_insert(attrs, pango_attr_scale_new(PANGO_SCALE_LARGE));
    gtk_label_set_attributes(GTK_LABEL(title), attrs);
    pango_attr_list_unref(attrs);

    GtkWidget* detail = gtk_label_new(kPageEndedDetail);
    gtk_label_set_line_wrap(GTK_LABEL(detail), TRUE);
    gtk_label_set_justify(GTK_LABEL(detail), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(detail), 48);
    gtk_style_context_add_class(gtk_widget_get_style_context(detail), GTK_STYLE_CLASS_DIM_LABEL);

    GtkWidget* reload = gtk_button_new_with_label(kPageEndedReload);
    gtk_widget_set_halign(reload, GTK_ALIGN_CENTER);
    gtk_style_context_add_class(gtk_widget_get_style_context(reload), GTK_STYLE_CLASS_SUGGESTED_ACTION);
    g_signal_connect(reload, "clicked", G_CALLBACK(Signals::fallback_reload), this);

    gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), detail, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), reload, FALSE, FALSE, 12);
    gtk_widget_show_all(box);
    gtk_container_add(GTK_CONTAINER(w.stack), box);
    w.fallback = box;
    w.fallback_reload = reload;
  }
  gtk_stack_set_visible_child(GTK_STACK(w.stack), w.fallback);
  // The button has the keyboard: Return or Space presses it.
  gtk_widget_grab_focus(w.fallback_reload);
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
  return with_window(label, [this](Window& w) -> Status_ {
    // Whoever shows the window wants its page, not the error page.
    if (w.recovery.page_lost()) load_lost_page(w);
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
  return with_window(label, [this, url](Window& w) -> Status_ {
    ask_for_page(w);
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

bool GtkShell::is_panel_view(WebKitWebView* view) {
  const Window* w = window_of_view(view);
  return w && w->is_main && starts_with_panel_origin(webkit_web_view_get_uri(view));
}

std::optional<EventPump::Listener> GtkShell::event_listener(WebKitWebView* view) {
  if (!is_panel_view(view)) return std::nullopt;
  const Window* w = window_of_view(view);
  return EventPump::Listener{w->page_events};
}

bool GtkShell::may_wait_for_room() const {
  // Threads other than the main one wait for room; the main thread cannot
  // wait for itself, and nothing drains the queue once the loop has ended.
  return !on_main_thread() && !stopped_;
}

Status_ GtkShell::queue_event(const std::string& target, const std::string& event, const std::string& payload_json) {
  return events_.queue(target, event, payload_json, may_wait_for_room());
}

Status_ GtkShell::emit(const std::string& event, const std::string& payload_json) {
  return queue_event({}, event, payload_json);
}

Status_ GtkShell::emit_to(const std::string& label, const std::string& event, const std::string& payload_json) {
  return queue_event(label, event, payload_json);
}

Status_ GtkShell::emit_texts(const std::string& event, std::initializer_list<TextMember> members) {
  return events_.queue_texts(event, members, may_wait_for_room());
}

// ---------------------------------------------------------------- signals

gboolean GtkShell::Signals::exit_signal(gpointer self) {
  static_cast<GtkShell*>(self)->exit_requested(0);
  return G_SOURCE_CONTINUE;
}

void GtkShell::Signals::initialize_web_extensions(WebKitWebContext* context, gpointer self) {
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_boolean(static_cast<GtkShell*>(self)->loading_panel_));
}

#ifdef PELORIN_AUTOMATION
void GtkShell::Signals::automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const ApplicationInfoPtr info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), shell->context_->short_name.c_str());
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_web_view), self);
}

// The session drives the main window, shown.
WebKitWebView* GtkShell::Signals::automation_web_view(WebKitAutomationSession*, gpointer self) {
  for (auto& [label, w] : static_cast<GtkShell*>(self)->windows_)
    if (w->is_main && webkit_web_view_is_controlled_by_automation(w->view)) {
      gtk_widget_show(w->window);
      return w->view;
    }
  return nullptr;
}
#endif

GtkWidget* GtkShell::Signals::create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void GtkShell::Signals::close(WebKitWebView*, gpointer) {}

gboolean GtkShell::Signals::decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* shell = static_cast<GtkShell*>(self);
  Window* win = shell->window_of_view(view);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A click or a key in the page (the error page's button among them) asks
  // for a page anew.
  if (win && webkit_navigation_action_is_user_gesture(action)) shell->ask_for_page(*win);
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
}

void GtkShell::Signals::load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->events_.forget_page(view);
}

gboolean GtkShell::Signals::user_message_received(WebKitWebView* view, WebKitUserMessage* message, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->schemes_->serve_message(view, message)) return TRUE;
  const std::string_view name = webkit_user_message_get_name(message);
  if (name == page_extension::kBatchTaken) {
    // As a post to the events name: only the panel's own page says so.
    if (shell->is_panel_view(view)) shell->events_.batch_taken(view, EventPump::Route::Channel);
    return TRUE;
  }
  if (name != page_extension::kReady) return FALSE;
  if (Window* win = shell->window_of_view(view)) win->page_events = true;
  return TRUE;
}

void GtkShell::Signals::web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                               gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  Window* win = shell->window_of_view(view);
  if (win) win->page_events = false;
  shell->events_.forget_page(view);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || shell->stopped_ || !win) return;
  shell->web_process_ended(*win);
}

gboolean GtkShell::Signals::delete_event(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const Window* win = shell->window_of_widget(widget);
  if (!win) return FALSE;
  const std::string label = win->label;
  if (shell->handlers_.on_window_event && shell->handlers_.on_window_event(label, WindowEventKind::CloseRequested)) {
    gtk_widget_hide(widget);
    return TRUE;  // kept
  }
  return FALSE;
}

void GtkShell::Signals::destroy(GtkWidget* widget, gpointer self) {
  static_cast<GtkShell*>(self)->window_destroyed(widget);
}

// While the window shows the error page or its own message, F5, Ctrl+R and
// Return load its page again, as their Reload buttons do.
gboolean GtkShell::Signals::key_press(GtkWidget* widget, GdkEventKey* event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  Window* win = shell->window_of_widget(widget);
  if (!win || !win->recovery.page_lost()) return FALSE;
  const guint key = gdk_keyval_to_lower(event->keyval);
  const bool ctrl = (event->state & gtk_accelerator_get_default_mod_mask()) == GDK_CONTROL_MASK;
  if (key == GDK_KEY_F5 || key == GDK_KEY_Return || key == GDK_KEY_KP_Enter || key == GDK_KEY_ISO_Enter ||
      (ctrl && key == GDK_KEY_r)) {
    shell->load_lost_page(*win);
    return TRUE;
  }
  return FALSE;
}

// The Reload button a window shows once it has no page.
void GtkShell::Signals::fallback_reload(GtkButton* button, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (Window* win = shell->window_of_widget(gtk_widget_get_toplevel(GTK_WIDGET(button)))) shell->load_lost_page(*win);
}

gboolean GtkShell::Signals::focus_in(GtkWidget* widget, GdkEvent*, gpointer self) {
  focus_changed(static_cast<GtkShell*>(self), widget, WindowEventKind::Focused);
  return FALSE;
}

gboolean GtkShell::Signals::focus_out(GtkWidget* widget, GdkEvent*, gpointer self) {
  focus_changed(static_cast<GtkShell*>(self), widget, WindowEventKind::Unfocused);
  return FALSE;
}

void GtkShell::Signals::focus_changed(GtkShell* shell, GtkWidget* widget, WindowEventKind kind) {
  const Window* win = shell->window_of_widget(widget);
  // A copy: the handler may close the window.
  if (win && shell->handlers_.on_window_event) shell->handlers_.on_window_event(std::string(win->label), kind);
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
