#include "platform/gtk/event_pump.h"

#include <webkit2/webkit2.h>

#include <utility>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_loop.h"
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
  if (listener->page_extension) {
    // The page's extension hands the list to the page: the batch travels as
    // one message and is read as JSON, never kept as script source. Its text
    // goes as the producers wrote it, without a copy.
    const GBytesPtr json = bytes_of(std::move(batch.json), true);
    webkit_web_view_send_message_to_page(
        page_,
        webkit_user_message_new(page_extension::kBatch,
                                g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, json.get(), TRUE)),
        nullptr, nullptr, nullptr);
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
  if (std::exchange(in_flight_, 0) == kBatchesInFlight) (void)events_.delivered();
  deliver();
}

}  // namespace pelorin
