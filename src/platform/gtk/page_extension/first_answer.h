#pragma once
// The panel's first command, sent by the page extension as the panel's page
// gets its window, while the page's script is still being read; the
// script's own first ask of that command then takes the answer.
//
// The panel draws its first view once it has the shell's status (it would
// otherwise draw a loading card and then draw again). The shell answers at
// once, but the round trip from the script's ask to its answer came after
// the script had loaded, on the way to the first frame. Asked while the
// script loads, the answer is there by the time the script asks, or nearly.
//
// The early answer is for one document only: a new document (a reload)
// asks again and drops whatever the last one was sent, and the answer is
// handed over once, to the first ask whose name and arguments are the early
// ask's. Every other ask, and every later one, goes to the shell as before.
// So does the script's ask when the early one failed: the failure may have
// been the moment's (the shell not yet taking the page's commands), and
// the script is better served by its own ask than by a stale error.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelorin::page_extension {

// What the extension sends for the panel, as the panel's script sends it.
inline constexpr const char* kFirstCommand = "status";
inline constexpr const char* kFirstArguments = "{}";

// `Done` is the page's callback, called as done(ok, text) once; it is moved,
// never copied.
template <class Done>
class FirstAnswer {
 public:
  // A new document: forgets the last document's answer and its waiting
  // callback. Returns the number that the answer to this document's ask
  // carries.
  unsigned ask() {
    ++document_;
    pending_ = true;
    answer_.reset();
    waiting_.reset();
    return document_;
  }

  // The answer to `document`'s ask. One for a document gone since is
  // dropped. A success is handed to the callback that waits for it, through
  // deliver(done, text), or kept for the script's ask; after a failure a
  // waiting callback's ask is sent on, through resend(done), and the
  // script's later asks go to the shell.
  template <class Deliver, class Resend>
  void answered(unsigned document, bool ok, std::string text, Deliver&& deliver, Resend&& resend) {
    if (document != document_ || !pending_ || answer_) return;
    std::optional<Done> done = std::exchange(waiting_, std::nullopt);
    if (!ok) {
      pending_ = false;
      if (done) resend(*done);
      return;
    }
    if (done) {
      pending_ = false;
      deliver(*done, text);
      return;
    }
    answer_ = std::move(text);
  }

  // The script asks `name` with `arguments`. When this is the early ask's
  // first taker, true is returned and `done` is answered: now, through
  // deliver(done, text), if the answer has come, otherwise as it comes
  // (answered(), above). Otherwise false is returned, `done` is left with
  // the caller, and the ask is the caller's to send.
  template <class Deliver>
  bool take(std::string_view name, std::string_view arguments, Done& done, Deliver&& deliver) {
    if (!pending_ || waiting_ || name != kFirstCommand || arguments != kFirstArguments) return false;
    pending_ = !answer_;
    if (answer_) {
      const std::string text = std::move(*answer_);
      answer_.reset();
      deliver(done, text);
      return true;
    }
    waiting_.emplace(std::move(done));
    return true;
  }

 private:
  unsigned document_ = 0;
  bool pending_ = false;               // asked for this document, and not yet handed over
  std::optional<std::string> answer_;  // a success's text, until it is taken
  std::optional<Done> waiting_;
};

}  // namespace pelorin::page_extension
