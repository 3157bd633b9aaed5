#include "batch_channel.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <utility>

#include "engine_objects.h"
#include "frames.h"
#include "messages.h"
#include "page_collection.h"
#include "platform/gtk/gobject_ptr.h"

namespace pelorin::page_extension {

namespace {

// Hands one batch to the page's window.__pelorinBatch, saying that the shell
// already knows it came (the second argument), so the page does not tell it.
void hand_over(WebKitFrame* frame, const char* json) {
  const GObjectPtr<JSCContext> context{webkit_frame_get_js_context(frame)};
  const GObjectPtr<JSCValue> batch{jsc_value_new_from_json(context.get(), json)};
  const GObjectPtr<JSCValue> take{jsc_context_get_value(context.get(), "__pelorinBatch")};
  if (batch.get() && jsc_value_is_array(batch.get()) && take.get() && jsc_value_is_function(take.get())) {
    const GObjectPtr<JSCValue> result{
        jsc_value_function_call(take.get(), JSC_TYPE_VALUE, batch.get(), G_TYPE_BOOLEAN, TRUE, G_TYPE_NONE)};
  }
  // A listener's exception is the page's own affair, not the next batch's.
  jsc_context_clear_exception(context.get());
}

// A batch has come: the shell is told at once by a message, so that it may
// send the next while this one is dispatched.
void take_batch(WebKitWebPage* page, const char* json, std::size_t size) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kBatchTaken, nullptr), nullptr, nullptr, nullptr);
  WebKitFrame* frame = main_frame(page);
  hand_over(frame, json);
  count_batch(frame, size);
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

}  // namespace

gboolean on_channel_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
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

}  // namespace pelorin::page_extension
