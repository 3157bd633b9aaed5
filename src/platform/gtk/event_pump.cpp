#include "platform/gtk/event_pump.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/uio.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/page_extension/frames.h"
#include "platform/gtk/page_extension/messages.h"

namespace pelorin {

namespace {

// How the channel broke, from the error a read or write of it met.
std::string breakage(int error) {
  if (error == EPIPE || error == ECONNRESET) return "was closed by the page";
  return "failed (" + system_text(error) + ")";
}

class EngineSide final : public EventPump::PageSide {
 public:
  void run_script(WebKitWebView* view, const std::string& script) override {
    // No completion callback: the page acknowledges each batch as its call
    // starts.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  bool hand_channel(WebKitWebView* view, UniqueFd page_end) override {
    // The list keeps a copy of its own; ours closes as we return.
    GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
    if (g_unix_fd_list_append(fds.get(), page_end.get(), nullptr) < 0) return false;
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new_with_fd_list(page_extension::kChannel, nullptr, fds.get()), nullptr, nullptr,
        nullptr);
    return true;
  }

  ssize_t send(int fd, const msghdr& message) override { return ::sendmsg(fd, &message, MSG_NOSIGNAL); }
};

}  // namespace

std::unique_ptr<EventPump::PageSide> EventPump::engine_side() { return std::make_unique<EngineSide>(); }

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
  // Two batches may be on their way at once, so the page takes the next as
  // soon as it is done with one instead of waiting for the acknowledgement
  // to travel to the shell and a new batch to come back.
  ++in_flight_;
  if (listener->page_extension && !channel_lost_ && (channel_ || open_channel())) {
    // The batch goes to the page's extension as the producers wrote it,
    // without a copy, and is read as JSON, never kept as script source.
    ++on_channel_;
    send_frame(std::move(batch.json));
  } else {
    side_->run_script(page_, dispatch_batch_script(batch));
  }
  // Below the bound the queue goes back to scheduling passes; at the bound
  // it stays "delivering" until an acknowledgement.
  if (in_flight_ < kBatchesInFlight && events_.delivered()) post_to_main([this] { deliver(); });
}

void EventPump::settle_from(int before) {
  // At the bound the queue stayed "delivering"; below it, it moves on.
  if (before >= kBatchesInFlight && in_flight_ < kBatchesInFlight && events_.delivered()) deliver();
}

void EventPump::reset_delivery() {
  close_channel();
  on_channel_ = 0;
  if (std::exchange(in_flight_, 0) >= kBatchesInFlight) (void)events_.delivered();
}

void EventPump::page_loaded(WebKitWebView* view) {
  // Whatever was on its way went to a page before this one.
  reset_delivery();
  page_ = view;
  channel_lost_ = false;
  deliver();
}

void EventPump::batch_taken(WebKitWebView* view, Route route) {
  if (!takes_events(view)) return;
  if (route == Route::Channel) {
    if (on_channel_ == 0) return;
    --on_channel_;
  } else if (in_flight_ - on_channel_ == 0) {
    return;
  }
  const int before = in_flight_--;
  settle_from(before);
}

void EventPump::forget_page(WebKitWebView* view) {
  if (!view || view != page_) return;
  page_ = nullptr;
  reset_delivery();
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
  if (!side_->hand_channel(page_, std::move(theirs))) return false;
  channel_ = std::move(ours);
  // The page never writes on the channel: the shell's end becomes readable
  // only as the page's end closes (its process ended, or its extension gave
  // the channel up), or fails. Without this the shell would learn of it at
  // its next write at best, and wait meanwhile for acknowledgements that
  // cannot come.
  peer_watch_ = g_unix_fd_add(
      channel_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint fd, GIOCondition, gpointer self) -> gboolean {
        auto* pump = static_cast<EventPump*>(self);
        char stray[256];
        const ssize_t n = ::recv(fd, stray, sizeof stray, MSG_DONTWAIT);
        const int error = errno;
        if (n > 0 || (n < 0 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK))) return G_SOURCE_CONTINUE;
        pump->peer_watch_ = 0;  // removed by returning
        pump->channel_broke(breakage(n == 0 ? EPIPE : error));
        return G_SOURCE_REMOVE;
      },
      this);
  return true;
}

void EventPump::close_channel() {
  if (room_watch_) g_source_remove(std::exchange(room_watch_, 0));
  if (peer_watch_) g_source_remove(std::exchange(peer_watch_, 0));
  frames_.clear();
  written_ = 0;
  channel_.reset();
}

void EventPump::lose_channel(const std::string& why) {
  close_channel();
  channel_lost_ = true;
  std::fprintf(stderr, "the panel's event channel %s; events go to the page as scripts until it loads anew\n",
               why.c_str());
  // The batches on their way on the channel count as delivered: each the
  // page reads whole before its end closes reaches its listeners (after a
  // write that failed while the page still read, perhaps behind the first
  // scripts), and the rest, with their events, is lost. Waiting for them
  // would hold the queue, and with it every producer, for good; sending them
  // again could show some events twice. Nothing after them is lost: the next
  // batch goes as a script.
  in_flight_ -= std::exchange(on_channel_, 0);
}

void EventPump::channel_broke(const std::string& why) {
  const int before = in_flight_;
  lose_channel(why);
  settle_from(before);
}

void EventPump::send_frame(std::string json) {
  json.push_back('\0');
  frames_.push_back(page_extension::frame_header(json.size()));
  frames_.push_back(std::move(json));
  if (room_watch_) return;
  const Flushed flushed = flush_frames();
  const int error = errno;
  if (flushed == Flushed::Done) return;
  if (flushed == Flushed::Broken) {
    // Inside a pass of delivery, which moves the queue on.
    lose_channel(breakage(error));
    return;
  }
  // The rest as the socket has room.
  room_watch_ = g_unix_fd_add(
      channel_.get(), G_IO_OUT,
      [](gint, GIOCondition, gpointer self) -> gboolean {
        auto* pump = static_cast<EventPump*>(self);
        const Flushed flushed = pump->flush_frames();
        const int error = errno;
        if (flushed == Flushed::More) return G_SOURCE_CONTINUE;
        pump->room_watch_ = 0;  // removed by returning
        if (flushed == Flushed::Broken) pump->channel_broke(breakage(error));
        return G_SOURCE_REMOVE;
      },
      this);
}

EventPump::Flushed EventPump::flush_frames() {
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
    const ssize_t n = side_->send(channel_.get(), message);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Flushed::More;
      return Flushed::Broken;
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
  return Flushed::Done;
}

}  // namespace pelorin
