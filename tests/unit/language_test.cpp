/*
 * Runs prefers_chinese() against controlled LANG, LC_ALL and LC_MESSAGES values and a PATH that
 * holds a scripted `defaults`, and set_ui_prefs() against a fake shell. The locale variables are
 * consulted first and the program is started only when none of them says Chinese; a mark file
 * written by the script shows whether that happened. Environment changes last as long as their
 * scoped objects, so a case builds them before it asks. The UiPrefs tests share one process-wide
 * plctl language, which their fixture empties after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "app/language.h"
#include "app/tray.h"
#include "platform/system_language.h"
#include "plctl/runner.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "telemetry/events.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;

// A search path whose only `defaults` prints the given language list and
// leaves a mark that it ran; with no list there is no `defaults` at all.
class LanguageList {
 public:
  explicit LanguageList(std::optional<std::string> output) {
    if (output) {
      // The mark is made before the arguments are checked, so ran() is true even for a call with
      // wrong arguments, which ends with status 3. The list stands in single quotes and so must
      // not contain one.
      write_file(dir_ / "bin/defaults", "#!/bin/sh\n: > '" + mark().string() +
                                            "'\n[ \"$*\" = \"read -g AppleLanguages\" ] || exit 3\nprintf '%s' '" +
                                            *output + "'\necho noise >&2\n");
      chmod((dir_ / "bin/defaults").c_str(), 0755);
    } else {
      fs::create_directories(dir_ / "bin");
    }
    // PATH is replaced, not extended, so a real `defaults` on the machine cannot answer. The
    // script still works because it needs nothing but shell built-ins.
    path_.emplace("PATH", (dir_ / "bin").c_str());
  }
  fs::path mark() const { return dir_ / "ran"; }
  bool ran() const { return fs::exists(mark()); }

 private:
  TempDir dir_;
  // Filled once the directory is complete, hence optional. Declared after dir_, so it is destroyed
  // first and PATH never names a directory already gone.
  std::optional<ScopedEnv> path_;
};

TEST(PrefersChinese, LocaleVariablesDecideWithoutAskingTheSystem) {
  struct Case {
    const char *lang, *lc_all, *lc_messages;
  };
  const Case cases[] = {
      {"zh_CN.UTF-8", nullptr, nullptr},
      {"zh_TW.UTF-8", "en_US.UTF-8", nullptr},  // a later variable can still say Chinese
      {"ZH", nullptr, nullptr},
      {"en_US", "C", "zh_HK"},
  };
  for (const auto& c : cases) {
    // The list says English, so a true answer can come from the variables alone.
    LanguageList list("(\n    \"en-US\"\n)");
    ScopedEnv lang("LANG", c.lang), all("LC_ALL", c.lc_all), messages("LC_MESSAGES", c.lc_messages);
    EXPECT_TRUE(prefers_chinese()) << c.lang;
    EXPECT_FALSE(list.ran()) << c.lang;
  }
}

TEST(PrefersChinese, OtherwiseTheFirstEntryOfTheLanguageListDecides) {
  struct Case {
    std::optional<std::string> output;
    bool expected;
  };
  // The first non-empty entry decides alone: "z" is not Chinese, and the "zh" behind it is not
  // looked at.
  const Case cases[] = {
      {"(\n    \"zh-Hans-CN\",\n    \"en-US\"\n)\n", true},
      {"(\n    \"en-US\",\n    \"zh-Hans\"\n)\n", false},
      {"(\n    ZH-Hant,\n)", true},
      {"(\n  \"\" ,\n  \"zh\"\n)", true},  // empty entries are skipped
      {"(\n    \"z\",\n    \"zh\"\n)", false},
      {"", false},
      {std::nullopt, false},  // no such program
  };
  ScopedEnv lang("LANG", "en_GB.UTF-8"), all("LC_ALL", nullptr), messages("LC_MESSAGES", "C");
  for (const auto& c : cases) {
    LanguageList list(c.output);
    EXPECT_EQ(prefers_chinese(), c.expected) << c.output.value_or("<missing>");
    EXPECT_EQ(list.ran(), c.output.has_value());
  }
}

TEST(PrefersChinese, IsTheLastFallbackOfTheUsageLocale) {
  LanguageList list("(\n    \"zh-Hans-CN\"\n)");
  ScopedEnv all("LC_ALL", "C"), messages("LC_MESSAGES", nullptr), lang("LANG", "POSIX");
  EXPECT_EQ(usage_locale(prefers_chinese), "zh");
}

TEST(PrefersChinese, SkipsAVariableThatIsNotTextAndTrimsUnicodeSpace) {
  // Ideographic and no-break spaces around the quoted entry are trimmed too.
  LanguageList list("(\n  \xE3\x80\x80\"zh-TW\"\xC2\xA0,\n)");
  // The byte 0xFF cannot occur in UTF-8, so LANG is passed over although zh_CN follows, and the
  // list has to be read.
  ScopedEnv lang("LANG",
                 "\xff"
                 "zh_CN"),
      all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr);
  EXPECT_TRUE(prefers_chinese());
  EXPECT_TRUE(list.ran());
}

// A `defaults` that hangs or floods counts as no `defaults`, whatever list
// it began to print, and the answer comes soon.
TEST(PrefersChinese, AHangingOrFloodingLanguageListIsNoPreference) {
  const struct {
    const char* what;
    const char* after;  // what the stand-in does once it has begun a Chinese list
  } cases[] = {
      {"hangs", "sleep 20\n"},  // the shell's own child holds the pipe
      {"floods", "yes '    \"zh-Hans\",' | head -c 256M\n"},
  };
  ScopedEnv lang("LANG", "en_GB.UTF-8"), all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "bin/defaults", std::string("#!/bin/sh\nprintf '(\\n    \"zh-Hans-CN\",\\n'\n") + c.after);
    chmod((dir / "bin/defaults").c_str(), 0755);
    // The script's directory comes first and wins; the system directories supply sleep, yes and
    // head.
    ScopedEnv path("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(prefers_chinese());
    // Five seconds is well below the script's sleep of 20, so waiting for the child to end would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

class UiPrefs : public ::testing::Test {
 protected:
  void TearDown() override { lock_plctl_language().set(""); }
  FakeShell shell;
  App app{shell};
};

TEST_F(UiPrefs, KeepsOnlyExactlyZhOrEn) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh", "zh"}, {"en", "en"}, {"fr", ""}, {"ZH", ""}, {"zh-Hans", ""}, {"", ""}, {"en ", ""},
  };
  for (const auto& [given, kept] : cases) {
    // Starting from another value shows that an unknown language empties the setting instead of
    // leaving the old one.
    lock_plctl_language().set("stale");
    ASSERT_TRUE(set_ui_prefs(app, {}, given)) << given;
    EXPECT_EQ(lock_plctl_language().get(), kept) << given;
  }
}

TEST_F(UiPrefs, PutsTheRebuiltMenuOnTheMainTrayIcon) {
  const TrayLabels labels = {{"quit", "Beenden"}, {"panel", "Panel"}};
  ASSERT_TRUE(set_ui_prefs(app, labels, "en"));
  EXPECT_EQ(shell.actions().back(), "tray_menu main");
  auto expected = build_tray_menu(labels);
  ASSERT_TRUE(expected);
  const auto menu = shell.tray_menu();
  ASSERT_EQ(menu.size(), expected->size());
  for (size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].id, (*expected)[i].id);
    EXPECT_EQ(menu[i].text, (*expected)[i].text);
    EXPECT_EQ(menu[i].separator, (*expected)[i].separator);
  }
}

TEST_F(UiPrefs, ATrayFailureIsReportedAfterTheLanguageChanged) {
  shell.fail_with = "tray icon not found: main";
  // The language is stored before the tray is touched, and a tray error does not roll it back.
  const auto result = set_ui_prefs(app, {}, "zh");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "tray icon not found: main");
  EXPECT_EQ(lock_plctl_language().get(), "zh");
}

}  // namespace
}  // namespace pelorin::test
