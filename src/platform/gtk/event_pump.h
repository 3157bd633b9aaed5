#pragma once
// Events reach the main window's page in batches: one pass of the main loop
// hands every pending event to the page at once, on a socket to the page's
// extension (a page without it gets a script), and as each batch reaches
// the page, the page extension says so by a message (a page without it posts
// to the command scheme's events name); at most kBatchesInFlight are on their
// way. A page posts to the events name once when it loads, to say it takes
// events.
//
// Should the socket's far end close, or a write on it fail, the pump closes
// it, stops waiting for the batches on their way there, and goes on with
// scripts until the page loads anew and gets a channel of its own.
#include <sys/socket.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/event_queue.h"
#include "platform/posix_io.h"

typedef struct _WebKitWebView WebKitWebView;

namespace pelorin {

class EventPump {
 public:
  // A page that may hear events: whether its process has the page
  // extension, which takes batches on a channel of its own.
  struct Listener {
    bool page_extension = false;
  };
  // The listener a view is, or none when it may not hear events.
  using FindListener = std::function<std::optional<Listener>(WebKitWebView*)>;

  // How a batch went to the page, and so how the page says it came.
  enum class Route { Channel, Script };

  // What carries the batches into the page: the web engine in the shell, a
  // stand-in in tests. Called on the main thread only.
  class PageSide {
   public:
    virtual ~PageSide() = default;
    // Runs `script` in the view's page.
    virtual void run_script(WebKitWebView* view, const std::string& script) = 0;
    // Hands the view's page extension `page_end`, the socket on which its
    // batches come from now on; false when it cannot.
    virtual bool hand_channel(WebKitWebView* view, UniqueFd page_end) = 0;
    // Writes on the shell's end of a channel, as sendmsg(2) does: the count
    // of bytes written, or -1 with errno set.
    virtual ssize_t send(int fd, const msghdr& message) = 0;
  };
  // The web engine's side.
  static std::unique_ptr<PageSide> engine_side();

  EventPump(FindListener find, std::unique_ptr<PageSide> side) : find_(std::move(find)), side_(std::move(side)) {}
  ~EventPump() { close_channel(); }
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

  // Before any event: the label of the main window, the only one whose page
  // hears events.
  void set_main_label(std::string label) { main_label_ = std::move(label); }

  // Any thread: queues an event for every page (`target` empty) or for the
  // window labelled `target`, written straight into the pending batch. With
  // `may_wait` a full queue makes the caller wait for room.
  Status_ queue(const std::string& target, const std::string& event, const std::string& payload_json, bool may_wait);
  // The same for every page, with a payload of text members (Shell::emit_texts).
  Status_ queue_texts(const std::string& event, TextMembers members, bool may_wait);

  // Main thread: the view's page has just loaded and takes events from now
  // on; nothing sent before reaches it.
  void page_loaded(WebKitWebView* view);
  // Main thread: a batch sent by `route` has reached the view's page. One
  // the pump no longer waits for (its channel was given up) is ignored.
  void batch_taken(WebKitWebView* view, Route route);
  // Main thread: whether the view's page is the one that takes events.
  bool takes_events(WebKitWebView* view) const { return view && view == page_; }

  // Main thread: the page that takes events is gone or replaced. Until a
  // page loads again, events are dropped, as they always were for a page
  // still loading.
  void forget_page(WebKitWebView* view);

  // No more deliveries: waiting producers are released, later events dropped.
  void close();

 private:
  void deliver();
  // Nothing is on its way to any page any more.
  void reset_delivery();
  // Some batches are no longer on their way: `before` were. Once below the
  // bound, the queue moves on.
  void settle_from(int before);
  // The page extension's channel: batches travel to it over a socket of
  // their own instead of the engine's messages, which copy each batch
  // several times over between the two processes. Opened by a message
  // that hands the page's process the other end.
  bool open_channel();
  void close_channel();
  // The channel broke (`why`): closed, and page_ gets scripts until it
  // loads anew. Leaves the queue to the caller.
  void lose_channel(const std::string& why);
  // The same outside a pass of delivery, which then moves the queue on.
  void channel_broke(const std::string& why);
  // Loses the channel when the frame cannot go out.
  void send_frame(std::string json);
  enum class Flushed { Done, More, Broken };
  // Writes what the socket takes now.
  Flushed flush_frames();
  Status_ queued(const std::string& event, EventQueue::Pushed pushed);

  FindListener find_;
  std::unique_ptr<PageSide> side_;
  std::string main_label_;
  EventQueue events_{kPageQueueEvents, kPageQueueBytes};
  // Main thread only: the page that takes events, how many batches are on
  // their way to it (sent, not yet acknowledged), and how many of those
  // went on the channel.
  static constexpr int kBatchesInFlight = 2;
  WebKitWebView* page_ = nullptr;
  int in_flight_ = 0;
  int on_channel_ = 0;
  // Main thread only: the channel to page_'s extension, the frames not yet
  // written (the first `written_` bytes of the first are), the watch that
  // waits for room in the socket and the one that sees its far end close;
  // and whether page_'s channel broke.
  UniqueFd channel_;
  std::deque<std::string> frames_;
  std::size_t written_ = 0;
  unsigned room_watch_ = 0;
  unsigned peer_watch_ = 0;
  bool channel_lost_ = false;
};

}  // namespace pelorin
