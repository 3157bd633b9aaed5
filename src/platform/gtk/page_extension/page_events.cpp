// Loaded by the web engine into each of the launcher's web processes: hands
// the shell's event batches to the panel's page, and gives the panel's page
// window.__pelorinInvoke, which carries a command to the shell as a message
// (its first status asked for ahead of its script: first_answer.h).
// Batches come on a socket of their own (frames.h), whose end the shell
// hands over in a message: the engine's messages would copy each batch
// several times over between the two processes. Each is the JSON text of a
// list of names and payloads, which the engine's JSON reader turns into the
// list that the page's window.__pelorinBatch takes: a batch is thus never
// script source, which the page's engine would keep until its next
// collection.
#include <dlfcn.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "first_answer.h"
#include "frames.h"
#include "heap_pace.h"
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

// A batch has come: the shell is told at once by a message, so that it may
// send the next while this one is dispatched.
void take_batch(WebKitWebPage* page, const char* json, std::size_t size) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kBatchTaken, nullptr), nullptr, nullptr, nullptr);
  WebKitFrame* frame = main_frame(page);
  hand_over(frame, json);
  since_collection += size;
  if (since_collection >= kCollectAfter) {
    since_collection = 0;
    collect(frame);
  }
}

// The page's end of the shell's batch channel, read on the page's main
// loop. A frame is read whole before it is handed over, into memory kept
// from one batch to the next.
constexpr std::uint64_t kMaxFrame = 256u << 20;

struct Channel {
  WebKitWebPage* page;
  int fd;
  guint watch = 0;
  FrameReader frames{kMaxFrame};
};

Channel* channel = nullptr;

void page_gone(gpointer, GObject*);

void close_channel(bool page_alive = true) {
  if (!channel) return;
  if (channel->watch) g_source_remove(channel->watch);
  if (page_alive) g_object_weak_unref(G_OBJECT(channel->page), page_gone, nullptr);
  close(channel->fd);
  delete std::exchange(channel, nullptr);
}

void page_gone(gpointer, GObject*) { close_channel(false); }

// Reads what the socket holds, handing over at most one batch a call so
// that the page draws and runs its timers between two; false once the
// channel is to be closed.
bool read_frames(Channel& c) {
  for (;;) {
    const std::span<char> room = c.frames.room();
    const ssize_t n = read(c.fd, room.data(), room.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;  // the shell closed it, or it failed
    switch (c.frames.took(static_cast<std::size_t>(n))) {
      case FrameReader::Step::More:
        continue;
      case FrameReader::Step::Bad:
        std::fprintf(stderr, "page extension: the shell sent a malformed batch; its channel is closed\n");
        return false;
      case FrameReader::Step::Frame:
        take_batch(c.page, c.frames.text(), c.frames.text_size());
        return true;
    }
  }
}

gboolean on_readable(gint, GIOCondition, gpointer data) {
  Channel* c = static_cast<Channel*>(data);
  if (read_frames(*c)) return G_SOURCE_CONTINUE;
  c->watch = 0;  // removed by returning
  close_channel();
  return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != kChannel) return FALSE;
  // Only the panel's own page takes events.
  const char* uri = webkit_web_page_get_uri(page);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!uri || !is_panel_page(uri) || !fds || g_unix_fd_list_get_length(fds) != 1) return TRUE;
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a copy of its own
  if (fd < 0) return TRUE;
  // A page loaded anew gets a channel of its own.
  close_channel();
  channel = new Channel{page, fd};
  g_object_weak_ref(G_OBJECT(page), page_gone, nullptr);
  g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
  channel->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, channel);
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
struct UnrefObject {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using JsFunction = std::unique_ptr<JSCValue, UnrefObject>;

void call_back(JSCValue* done, bool ok, const char* text) {
  const Unref<JSCValue> ignored{
      jsc_value_function_call(done, G_TYPE_BOOLEAN, ok ? TRUE : FALSE, G_TYPE_STRING, text, G_TYPE_NONE)};
  jsc_context_clear_exception(jsc_value_get_context(done));
}

// A command's answer: whether it succeeded, and its JSON text or the error's.
std::pair<bool, std::string> read_answer(WebKitWebPage* page, GAsyncResult* result) {
  GError* error = nullptr;
  const Unref<WebKitUserMessage> answer{webkit_web_page_send_message_to_view_finish(page, result, &error)};
  gboolean ok = FALSE;
  const char* text = nullptr;
  GVariant* parameters = answer.p ? webkit_user_message_get_parameters(answer.p) : nullptr;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)")))
    g_variant_get(parameters, "(b&s)", &ok, &text);
  else
    text = error ? error->message : "the shell gave no answer";
  std::pair<bool, std::string> read{ok == TRUE, text};
  if (error) g_error_free(error);
  return read;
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
  ask_first_status(page);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  // Tells the shell that this page takes batches from the extension.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kReady, nullptr), nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  auto* shows = const_cast<GVariant*>(data);
  if (shows && g_variant_is_of_type(shows, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(shows)) {
    warm_up_longer();
    pace_heap_scavenger("page extension");
    // Looked up now, so that a missing collector is told as the panel opens
    // rather than in the middle of its first flood.
    (void)engine_collect();
  }
  // Only now: taking the script world starts the engine, which fixes its
  // options.
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
}
