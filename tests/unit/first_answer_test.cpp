// The panel's first status, asked for ahead of its script: which of the
// script's asks take the early answer, and what each callback is given.
#include "platform/gtk/page_extension/first_answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::test {
namespace {

using page_extension::FirstAnswer;
using page_extension::kFirstArguments;
using page_extension::kFirstCommand;

// A page's callback: move-only, like the engine's function it stands for,
// and it tells when it is let go without being called.
struct Callback {
  std::string name;
  std::shared_ptr<std::vector<std::string>> dropped;
  Callback(std::string n, std::shared_ptr<std::vector<std::string>> d) : name(std::move(n)), dropped(std::move(d)) {}
  Callback(Callback&& other) noexcept : name(std::exchange(other.name, {})), dropped(other.dropped) {}
  Callback& operator=(Callback&&) = delete;
  ~Callback() {
    if (dropped && !name.empty()) dropped->push_back(name);
  }
};

// Everything the page's callbacks were given, in order, as "name:what".
struct Page {
  FirstAnswer<Callback> first;
  std::vector<std::string> calls;
  std::shared_ptr<std::vector<std::string>> dropped = std::make_shared<std::vector<std::string>>();

  Callback callback(const std::string& name) { return Callback(name, dropped); }
  void settle(Callback& done, const std::string& what) {
    calls.push_back(done.name + ":" + what);
    done.name.clear();  // answered: not a drop
  }
  auto deliver() {
    return [this](Callback& done, const std::string& text) { settle(done, text); };
  }
  auto resend() {
    return [this](Callback& done) { settle(done, "sent to the shell"); };
  }
  bool take(const std::string& name, std::string_view command = kFirstCommand,
            std::string_view arguments = kFirstArguments) {
    Callback done = callback(name);
    const bool taken = first.take(command, arguments, done, deliver());
    if (!taken) done.name.clear();  // the caller sends it on
    return taken;
  }
  void answer(unsigned document, bool ok, const std::string& text) {
    first.answered(document, ok, text, deliver(), resend());
  }
};

TEST(FirstAnswer, TheFirstMatchingAskTakesTheAnswerOnceWhicheverComesFirst) {
  {
    SCOPED_TRACE("the answer comes before the script asks");
    Page page;
    const unsigned document = page.first.ask();
    page.answer(document, true, R"({"phase":"stopped"})");
    EXPECT_TRUE(page.calls.empty());
    EXPECT_TRUE(page.take("first"));
    EXPECT_FALSE(page.take("second"));  // the poll's later asks go to the shell
    EXPECT_EQ(page.calls, std::vector<std::string>{R"(first:{"phase":"stopped"})"});
  }
  {
    SCOPED_TRACE("the script asks before the answer comes");
    Page page;
    const unsigned document = page.first.ask();
    EXPECT_TRUE(page.take("first"));
    EXPECT_FALSE(page.take("second"));  // one waits already: this one is sent
    EXPECT_TRUE(page.calls.empty());
    page.answer(document, true, "{}");
    page.answer(document, true, "{} again");  // a second answer to the same ask is nobody's
    EXPECT_EQ(page.calls, std::vector<std::string>{"first:{}"});
    EXPECT_TRUE(page.dropped->empty());
  }
}

TEST(FirstAnswer, OtherAsksAreLeftToTheCaller) {
  struct Case {
    const char* what;
    bool asked;
    std::string_view command;
    std::string_view arguments;
  };
  const Case cases[] = {
      {"nothing was asked early", false, kFirstCommand, kFirstArguments},
      {"another command", true, "get_settings", kFirstArguments},
      {"other arguments", true, kFirstCommand, R"({"fresh":true})"},
      {"arguments written otherwise", true, kFirstCommand, "{ }"},
      {"a command named like it", true, "status ", kFirstArguments},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Page page;
    const unsigned document = c.asked ? page.first.ask() : 0;
    EXPECT_FALSE(page.take("other", c.command, c.arguments));
    // The early answer is still the first matching ask's.
    page.answer(document, true, "{}");
    EXPECT_EQ(page.take("first"), c.asked);
    EXPECT_EQ(page.calls, c.asked ? std::vector<std::string>{"first:{}"} : std::vector<std::string>{});
  }
}

TEST(FirstAnswer, AFailedEarlyAskSendsTheScriptsAskToTheShell) {
  {
    SCOPED_TRACE("failed before the script asks");
    Page page;
    const unsigned document = page.first.ask();
    page.answer(document, false, "forbidden");
    EXPECT_FALSE(page.take("first"));
    EXPECT_TRUE(page.calls.empty());
  }
  {
    SCOPED_TRACE("failed while the script waits");
    Page page;
    const unsigned document = page.first.ask();
    EXPECT_TRUE(page.take("first"));
    page.answer(document, false, "forbidden");
    EXPECT_EQ(page.calls, std::vector<std::string>{"first:sent to the shell"});
    EXPECT_FALSE(page.take("second"));
  }
}

TEST(FirstAnswer, ANewDocumentDropsTheLastOnesAnswerAndItsWaitingCallback) {
  Page page;
  const unsigned before = page.first.ask();
  EXPECT_TRUE(page.take("old page"));
  const unsigned now = page.first.ask();  // reloaded
  EXPECT_NE(before, now);
  EXPECT_EQ(*page.dropped, std::vector<std::string>{"old page"});
  page.answer(before, true, "stale");  // the old document's answer comes late
  EXPECT_TRUE(page.take("new page"));
  EXPECT_TRUE(page.calls.empty());
  page.answer(now, true, "fresh");
  EXPECT_EQ(page.calls, std::vector<std::string>{"new page:fresh"});

  // An answer kept for a document is not handed to the next.
  const unsigned third = page.first.ask();
  page.answer(third, true, "kept");
  page.first.ask();
  EXPECT_TRUE(page.take("fourth"));
  EXPECT_EQ(page.calls.size(), 1u);

  // The page going takes its waiting callback with it, uncalled.
  auto going = std::make_unique<FirstAnswer<Callback>>();
  going->ask();
  Callback done = page.callback("closing page");
  EXPECT_TRUE(going->take(kFirstCommand, kFirstArguments, done, page.deliver()));
  going.reset();
  EXPECT_EQ(*page.dropped, (std::vector<std::string>{"old page", "closing page"}));
  EXPECT_EQ(page.calls.size(), 1u);
}

}  // namespace
}  // namespace pelorin::test
