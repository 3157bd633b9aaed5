#pragma once
// The panel's two custom schemes: its files, served from the embedded
// assets, and the command channel the panel's page posts commands to (and
// acknowledges event batches on). Only the main window's panel page, from
// the panel's origin, may use the command scheme; its answers say so to the
// engine's CORS checks. The panel's page may also send commands as messages
// through its page extension, under the same rule and with the same answers.
#include <functional>

#include "platform/app_context.h"
#include "platform/shell.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitUserMessage WebKitUserMessage;

namespace pelorin {

class SchemeServer {
 public:
  static constexpr const char* kPanelScheme = "pelorin";
  static constexpr const char* kCommandScheme = "ipc";
  // The name on the command scheme that the page posts to when it takes
  // events; a command name never starts with a dot.
  static constexpr const char* kEventsName = ".events";

  struct Handlers {
    // Whether a view shows the panel's page in the main window.
    std::function<bool(WebKitWebView*)> is_panel_view;
    // The view's page posted to kEventsName (the request is answered).
    std::function<void(WebKitWebView*)> events_posted;
    // Runs a command; false when there is none by its name.
    std::function<bool(Invocation&)> invoke;
  };

  SchemeServer(const AppContext& context, Handlers handlers) : context_(context), handlers_(std::move(handlers)) {}

  // Registers both schemes with the web context, as secure and CORS-enabled.
  // The server must outlive the context.
  void register_schemes(WebKitWebContext* web_context);

  // Runs a command message from a view's page and replies to it: the
  // command's answer, or its error text. False when the message is not a
  // command.
  bool serve_message(WebKitWebView* view, WebKitUserMessage* message);

 private:
  static void panel_requested(WebKitURISchemeRequest* request, void* self);
  static void command_requested(WebKitURISchemeRequest* request, void* self);
  void serve_panel(WebKitURISchemeRequest* request);
  void serve_command(WebKitURISchemeRequest* request);
  // Runs a command (its reply is set here) and gives its answer on the main
  // thread, or an error when there is no command by its name or it never
  // replies.
  void run(Invocation invocation, std::function<void(Result<std::string>)> answer);

  const AppContext& context_;
  Handlers handlers_;
};

}  // namespace pelorin
