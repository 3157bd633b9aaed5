#include "platform/gtk/event_pump.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/page_extension/frames.h"
#include "platform/gtk/page_extension/messages.h"

namespace pelorin {

Status_ EventPump::queue(const std::string& target, const std::string& event, const std::string& payload_json,
                         bool may_wait) {
  // Only the main window's page hears events: one for another window is
  // checked, and nobody hears it.
  if (!target.empty() && target != main_label_) {
    std::string checked;
    if (!append_ascii_json(checked, payload_json)) return queued(event, EventQueue::Pushed::NotJson);
    return {};
  }
  // Checked and put in the form the page takes on the producer's thread, once
  // per event, straight into the pending batch.
  return queued(event, events_.push(event, payload_json, may_wait));
}

Status_ EventPump::queue_texts(const std::string& event, TextMembers members, bool may_wait) {
  return queued(event, events_.push_texts(event, members, may_wait));
}

Status_ EventPump::queued(const std::string& event, EventQueue::Pushed pushed) {
  if (pushed == EventQueue::Pushed::NotJson) return fail("the payload of event " + event + " is not JSON");
  if (pushed == EventQueue::Pushed::Schedule) post_to_main([this] { deliver(); });
  return {};
}

void EventPump::deliver() {
  if (in_flight_ >= kBatchesInFlight) return;
  EventBatch batch = events_.take();
  if (batch.events == 0) return;
  // Only the main window's own page hears events.
  const std::optional<Listener> listener = page_ ? find_(page_) : std::nullopt;
  if (!listener) {
    if (events_.delivered()) post_to_main([this] { deliver(); });
    return;
  }
  // No completion callback: the page acknowledges each batch as its call
  // starts. Two batches may be on their way at once, so the page takes the
  // next as soon as it is done with one instead of waiting for the
  // acknowledgement to travel to the shell and a new batch to come back.
  if (listener->page_extension && (channel_ || open_channel())) {
    // The batch goes to the page's extension as the producers wrote it,
    // without a copy, and is read as JSON, never kept as script source.
    send_frame(std::move(batch.json));
  } else {
    const std::string script = dispatch_batch_script(batch);
    webkit_web_view_evaluate_javascript(page_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  // Below the bound the queue goes back to scheduling passes; at the bound
  // it stays "delivering" until an acknowledgement.
  if (++in_flight_ < kBatchesInFlight && events_.delivered()) post_to_main([this] { deliver(); });
}

void EventPump::page_posted(WebKitWebView* view) {
  page_ = view;
  if (in_flight_ == 0)
    deliver();
  else if (in_flight_-- == kBatchesInFlight && events_.delivered())
    deliver();
}

void EventPump::forget_page(WebKitWebView* view) {
  if (!view || view != page_) return;
  page_ = nullptr;
  close_channel();
  if (std::exchange(in_flight_, 0) == kBatchesInFlight) (void)events_.delivered();
  deliver();
}

void EventPump::close() {
  close_channel();
  events_.close();
}

bool EventPump::open_channel() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return false;
  UniqueFd ours(ends[0]), theirs(ends[1]);
  GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
  if (g_unix_fd_list_append(fds.get(), theirs.get(), nullptr) < 0) return false;
  webkit_web_view_send_message_to_page(
      page_, webkit_user_message_new_with_fd_list(page_extension::kChannel, nullptr, fds.get()), nullptr, nullptr,
      nullptr);
  channel_ = std::move(ours);
  return true;
}

void EventPump::close_channel() {
  if (watch_) g_source_remove(std::exchange(watch_, 0));
  frames_.clear();
  written_ = 0;
  channel_.reset();
}

void EventPump::send_frame(std::string json) {
  json.push_back('\0');
  frames_.push_back(page_extension::frame_header(json.size()));
  frames_.push_back(std::move(json));
  if (watch_ || !flush_frames()) return;
  // The rest as the socket has room.
  watch_ = g_unix_fd_add(
      channel_.get(), G_IO_OUT,
      [](gint, GIOCondition, gpointer self) -> gboolean {
        auto* pump = static_cast<EventPump*>(self);
        if (pump->flush_frames()) return G_SOURCE_CONTINUE;
        pump->watch_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

bool EventPump::flush_frames() {
  while (!frames_.empty()) {
    iovec parts[8];
    int count = 0;
    for (auto it = frames_.begin(); it != frames_.end() && count < 8; ++it, ++count) {
      const std::size_t skip = count == 0 ? written_ : 0;
      parts[count] = {it->data() + skip, it->size() - skip};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(channel_.get(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // The page's process is gone: its page is forgotten as the engine says so.
      frames_.clear();
      written_ = 0;
      return false;
    }
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      const std::size_t rest = frames_.front().size() - written_;
      if (left < rest) {
        written_ += left;
        break;
      }
      left -= rest;
      frames_.pop_front();
      written_ = 0;
    }
  }
  return false;
}

}  // namespace pelorin
