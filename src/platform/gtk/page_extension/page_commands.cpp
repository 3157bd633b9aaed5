#include "page_commands.h"

#include <string>
#include <utility>

#include "engine_objects.h"
#include "first_answer.h"
#include "messages.h"
#include "platform/gtk/gobject_ptr.h"

namespace pelorin::page_extension {

namespace {

// window.__pelorinInvoke(name, argumentsJson, done): sends the command to the
// shell and calls done(ok, text) with its answer. A command sent as a
// message costs the page's process and the shell a fraction of the wake-ups
// a request on the command scheme does.
using JsFunction = GObjectPtr<JSCValue>;

void call_back(JSCValue* done, bool ok, const char* text) {
  const GObjectPtr<JSCValue> ignored{
      jsc_value_function_call(done, G_TYPE_BOOLEAN, ok ? TRUE : FALSE, G_TYPE_STRING, text, G_TYPE_NONE)};
  jsc_context_clear_exception(jsc_value_get_context(done));
}

// A command's answer: whether it succeeded, and its JSON text or the error's.
std::pair<bool, std::string> read_answer(WebKitWebPage* page, GAsyncResult* result) {
  GErrorPtr error;
  const GObjectPtr<WebKitUserMessage> answer{webkit_web_page_send_message_to_view_finish(page, result, error.out())};
  gboolean ok = FALSE;
  const char* text = nullptr;
  GVariant* parameters = answer.get() ? webkit_user_message_get_parameters(answer.get()) : nullptr;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)")))
    g_variant_get(parameters, "(b&s)", &ok, &text);
  else
    text = message_of(error, "the shell gave no answer");
  return {ok == TRUE, text};
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  const JsFunction done{static_cast<JSCValue*>(data)};
  const auto [ok, text] = read_answer(WEBKIT_WEB_PAGE(source), result);
  call_back(done.get(), ok, text.c_str());
}

void send_command(WebKitWebPage* page, const char* name, const char* arguments, JsFunction done) {
  WebKitUserMessage* message = webkit_user_message_new(kCommand, g_variant_new("(ss)", name, arguments));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_answer, done.release());
}

// The panel's first status, asked for as its page gets its window
// (first_answer.h); one per page, kept with the page.
using FirstStatus = FirstAnswer<JsFunction>;
constexpr const char* kFirstStatusKey = "pelorin-first-status";

FirstStatus* first_status(WebKitWebPage* page) {
  return static_cast<FirstStatus*>(g_object_get_data(G_OBJECT(page), kFirstStatusKey));
}

void deliver(JsFunction& done, const std::string& text) { call_back(done.get(), true, text.c_str()); }

void on_first_answer(GObject* source, GAsyncResult* result, gpointer document) {
  WebKitWebPage* page = WEBKIT_WEB_PAGE(source);
  auto [ok, text] = read_answer(page, result);
  if (FirstStatus* first = first_status(page))
    first->answered(GPOINTER_TO_UINT(document), ok, std::move(text), deliver,
                    [page](JsFunction& done) { send_command(page, kFirstCommand, kFirstArguments, std::move(done)); });
}

void ask_first_status(WebKitWebPage* page) {
  FirstStatus* first = first_status(page);
  if (!first) {
    first = new FirstStatus;
    g_object_set_data_full(G_OBJECT(page), kFirstStatusKey, first,
                           [](gpointer kept) { delete static_cast<FirstStatus*>(kept); });
  }
  const unsigned document = first->ask();
  WebKitUserMessage* message = webkit_user_message_new(kCommand, g_variant_new("(ss)", kFirstCommand, kFirstArguments));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_first_answer, GUINT_TO_POINTER(document));
}

void invoke(const char* name, const char* arguments, JSCValue* done, gpointer data) {
  if (!name || !arguments || !done || !jsc_value_is_function(done)) return;
  auto* page = WEBKIT_WEB_PAGE(data);
  JsFunction callback{static_cast<JSCValue*>(g_object_ref(done))};
  if (FirstStatus* first = first_status(page); first && first->take(name, arguments, callback, deliver)) return;
  send_command(page, name, arguments, std::move(callback));
}

}  // namespace

// Only the panel's own page, in its main frame, gets the call; the shell
// checks the page again as each message comes.
void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  const char* uri = webkit_web_page_get_uri(page);
  if (!webkit_frame_is_main_frame(frame) || !uri || !is_panel_page(uri)) return;
  const GObjectPtr<JSCContext> context{webkit_frame_get_js_context_for_script_world(frame, world)};
  const GObjectPtr<JSCValue> window{jsc_context_get_global_object(context.get())};
  const GObjectPtr<JSCValue> call{jsc_value_new_function(context.get(), "__pelorinInvoke", G_CALLBACK(invoke), page,
                                                         nullptr, G_TYPE_NONE, 3, G_TYPE_STRING, G_TYPE_STRING,
                                                         JSC_TYPE_VALUE)};
  jsc_value_object_set_property(window.get(), "__pelorinInvoke", call.get());
  ask_first_status(page);
}

}  // namespace pelorin::page_extension
