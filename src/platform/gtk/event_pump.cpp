#include "platform/gtk/event_pump.h"

#include <webkit2/webkit2.h>

#include <utility>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/page_extension/messages.h"

namespace pelorin {

Status_ EventPump::queue(std::string target, const std::string& event, const std::string& payload_json, bool may_wait) {
  // Checked and put in the form the page's script takes on the producer's
  // thread, once per event.
  std::string payload;
  payload.reserve(payload_json.size() + 16);
  if (!append_ascii_json(payload, payload_json)) return fail("the payload of event " + event + " is not JSON");
  if (events_.push(QueuedEvent{std::move(target), event, std::move(payload)}, may_wait))
    post_to_main([this] { deliver(); });
  return {};
}

void EventPump::deliver() {
  if (in_flight_ >= kBatchesInFlight) return;
  const std::vector<QueuedEvent> batch = events_.take();
  if (batch.empty()) return;
  // Only the main window's own page hears events.
  const std::optional<Listener> listener = page_ ? find_(page_) : std::nullopt;
  std::vector<const QueuedEvent*> mine;
  if (listener)
    for (const QueuedEvent& e : batch)
      if (e.target.empty() || e.target == listener->label) mine.push_back(&e);
  if (mine.empty()) {
    if (events_.delivered()) post_to_main([this] { deliver(); });
    return;
  }
  // No completion callback: the page acknowledges each batch as its call
  // starts. Two batches may be on their way at once, so the page takes the
  // next as soon as it is done with one instead of waiting for the
  // acknowledgement to travel to the shell and a new batch to come back.
  if (listener->page_extension) {
    // The page's extension hands the list to the page: the batch travels as
    // one message and is read as JSON, never kept as script source.
    const GBytesPtr json = bytes_of(event_batch_json(mine), true);
    webkit_web_view_send_message_to_page(
        page_,
        webkit_user_message_new(page_extension::kBatch,
                                g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, json.get(), TRUE)),
        nullptr, nullptr, nullptr);
  } else {
    const std::string script = dispatch_batch_script(mine);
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
  if (std::exchange(in_flight_, 0) == kBatchesInFlight) (void)events_.delivered();
  deliver();
}

}  // namespace pelorin
