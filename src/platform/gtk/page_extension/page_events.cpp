// Loaded by the web engine into each of the launcher's web processes: hands
// the shell's event batches to the panel's page, and gives the panel's page
// window.__pelorinInvoke, which carries a command to the shell as a message.
// A batch comes as a message holding the JSON text of a list of names and
// payloads; the engine's JSON reader turns it into the list that the page's
// window.__pelorinBatch takes.
// A batch is thus never script source, which the page's engine would keep
// until its next collection.
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "messages.h"

namespace {

using namespace pelorin::page_extension;

// The engine collects garbage once its heap has grown by a share of itself,
// and counts only part of what a batch costs the process (the message and
// the text it is read from lie outside its heap): in a flood of progress
// lines tens of megabytes of garbage pile up between two collections, and
// the process keeps faulting in fresh pages for them. After every kCollectAfter
// bytes of batches the page's heap is collected at once: it holds little
// that lives on (the panel keeps the last few hundred lines), so that takes
// a few milliseconds, and the next batches reuse the memory. The engine's
// synchronous collection is exported but not declared in its headers: it is
// looked up at run time, and a build of the engine without it only
// collects less often, which the process says once on standard error.
constexpr std::size_t kCollectAfter = 2u << 20;
constexpr const char* kCollectSymbol = "JSSynchronousGarbageCollectForDebugging";
std::size_t since_collection = 0;

using Collect = void (*)(JSGlobalContextRef);

Collect engine_collect() {
  static const Collect found = [] {
    auto* symbol = reinterpret_cast<Collect>(dlsym(RTLD_DEFAULT, kCollectSymbol));
    if (!symbol)
      std::fprintf(stderr, "page extension: the web engine has no %s; the panel's page is collected less often\n",
                   kCollectSymbol);
    return symbol;
  }();
  return found;
}

void collect(WebKitFrame* frame) {
  const Collect engine = engine_collect();
  if (!engine) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  engine(webkit_frame_get_javascript_global_context(frame));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

template <class T>
struct Unref {
  T* p;
  ~Unref() {
    if (p) g_object_unref(p);
  }
};

// The page's main frame. The engine marks the call deprecated, with nothing
// in its place yet for an extension.
WebKitFrame* main_frame(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Hands one batch to the page's window.__pelorinBatch, saying that the shell
// already knows it came (the second argument), so the page does not tell it.
void hand_over(WebKitFrame* frame, const char* json) {
  const Unref<JSCContext> context{webkit_frame_get_js_context(frame)};
  const Unref<JSCValue> batch{jsc_value_new_from_json(context.p, json)};
  const Unref<JSCValue> take{jsc_context_get_value(context.p, "__pelorinBatch")};
  if (batch.p && jsc_value_is_array(batch.p) && take.p && jsc_value_is_function(take.p)) {
    const Unref<JSCValue> result{
        jsc_value_function_call(take.p, JSC_TYPE_VALUE, batch.p, G_TYPE_BOOLEAN, TRUE, G_TYPE_NONE)};
  }
  // A listener's exception is the page's own affair, not the next batch's.
  jsc_context_clear_exception(context.p);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != kBatch) return FALSE;
  // Only the panel's own page takes events.
  const char* uri = webkit_web_page_get_uri(page);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!uri || !is_panel_page(uri) || !parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING))
    return TRUE;
  // The shell may send the next batch while this one is dispatched: told by
  // a message, which costs both processes far less than a request from the
  // page would.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kBatchTaken, nullptr), nullptr, nullptr, nullptr);
  WebKitFrame* frame = main_frame(page);
  hand_over(frame, g_variant_get_bytestring(parameters));
  since_collection += g_variant_get_size(parameters);
  if (since_collection >= kCollectAfter) {
    since_collection = 0;
    collect(frame);
  }
  return TRUE;
}

// The panel does little at a time (a render of a few dozen elements, a
// status every two seconds), yet its first render already makes dozens of
// small functions (the view library's child matching, the text lookups) hot
// enough for the engine's compilers, whose code and working memory then stay
// in the process for a page that mostly sits still. In the panel's process
// a function warms up ten times longer than the engine's defaults before
// each compiler takes it: start-up and everyday use stay in the interpreter,
// and a flood of progress lines still has its dispatch compiled and
// optimized within its first batch. Other pages of the launcher, the
// server's dashboard among them, keep the defaults. The options hold for the
// whole process and are read when its engine starts, which is after this.
//
// The thresholds are the engine's own, undocumented options: a threshold
// that is missing, that reads as no positive count, or that does not take
// its new value keeps the engine's default, and the process says so once on
// standard error.
constexpr int kPanelWarmUpFactor = 10;

void warm_up_longer() {
  for (const char* option : {"thresholdForJITAfterWarmUp", "thresholdForJITSoon", "thresholdForOptimizeAfterWarmUp",
                             "thresholdForOptimizeAfterLongWarmUp", "thresholdForOptimizeSoon"}) {
    gint threshold = 0;
    if (!jsc_options_get_int(option, &threshold)) {
      std::fprintf(stderr, "page extension: the web engine has no option %s; its default holds\n", option);
      continue;
    }
    if (threshold <= 0 || threshold > INT_MAX / kPanelWarmUpFactor) {
      std::fprintf(stderr, "page extension: the web engine's option %s reads %d; it is left as it is\n", option,
                   threshold);
      continue;
    }
    const gint raised = threshold * kPanelWarmUpFactor;
    gint now = 0;
    if (!jsc_options_set_int(option, raised) || !jsc_options_get_int(option, &now) || now != raised)
      std::fprintf(stderr, "page extension: the web engine's option %s did not take %d; it reads %d\n", option, raised,
                   now);
  }
}

// window.__pelorinInvoke(name, argumentsJson, done): sends the command to the
// shell and calls done(ok, text) with its answer. A command sent as a
// message costs the page's process and the shell a fraction of the wake-ups
// a request on the command scheme does.
void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  const Unref<JSCValue> done{static_cast<JSCValue*>(data)};
  GError* error = nullptr;
  const Unref<WebKitUserMessage> answer{
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error)};
  gboolean ok = FALSE;
  const char* text = nullptr;
  GVariant* parameters = answer.p ? webkit_user_message_get_parameters(answer.p) : nullptr;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)")))
    g_variant_get(parameters, "(b&s)", &ok, &text);
  else
    text = error ? error->message : "the shell gave no answer";
  const Unref<JSCValue> ignored{jsc_value_function_call(done.p, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, text, G_TYPE_NONE)};
  jsc_context_clear_exception(jsc_value_get_context(done.p));
  if (error) g_error_free(error);
}

void invoke(const char* name, const char* arguments, JSCValue* done, gpointer page) {
  if (!name || !arguments || !done || !jsc_value_is_function(done)) return;
  WebKitUserMessage* message = webkit_user_message_new(kCommand, g_variant_new("(ss)", name, arguments));
  webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(page), message, nullptr, on_answer, g_object_ref(done));
}

// Only the panel's own page, in its main frame, gets the call; the shell
// checks the page again as each message comes.
void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  const char* uri = webkit_web_page_get_uri(page);
  if (!webkit_frame_is_main_frame(frame) || !uri || !is_panel_page(uri)) return;
  const Unref<JSCContext> context{webkit_frame_get_js_context_for_script_world(frame, world)};
  const Unref<JSCValue> window{jsc_context_get_global_object(context.p)};
  const Unref<JSCValue> call{jsc_value_new_function(context.p, "__pelorinInvoke", G_CALLBACK(invoke), page, nullptr,
                                                    G_TYPE_NONE, 3, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE)};
  jsc_value_object_set_property(window.p, "__pelorinInvoke", call.p);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  // Tells the shell that this page takes batches as messages.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kReady, nullptr), nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  auto* shows = const_cast<GVariant*>(data);
  if (shows && g_variant_is_of_type(shows, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(shows)) {
    warm_up_longer();
    // Looked up now, so that a missing collector is told as the panel opens
    // rather than in the middle of its first flood.
    (void)engine_collect();
  }
  // Only now: taking the script world starts the engine, which fixes its
  // options.
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
}
