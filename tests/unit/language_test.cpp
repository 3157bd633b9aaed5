#include "app/language.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/tray.h"
#include "plctl/runner.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

TEST(FirstLanguage, TakesTheFirstEntryOfTheList) {
  struct Case {
    const char* output;
    bool chinese;
  };
  const Case cases[] = {
      {"(\n    \"zh-Hans-CN\",\n    \"en-US\"\n)\n", true},
      {"(\n    \"en-US\",\n    \"zh-Hans-CN\"\n)\n", false},
      {"(\n    \"ZH-Hant\"\n)\n", true},
      {"(\n    zh\n)\n", true},
      {"(\n  \xE3\x80\x80\"zh-TW\"\xC2\xA0,\n)", true},  // ideographic and no-break spaces trimmed
      {"(\n    \"\"\"zh\"\"\"\n)", true},                // every surrounding quote stripped
      {"(\n    \" zh\"\n)", false},                      // a blank inside the quotes stays
      {"(\n    z\n)", false},                            // one character cannot start with zh
      {"", false},
      {"(\n)\n", false},
      {"\"\"\n,\n\"zh\"", true},  // pieces empty after stripping are passed over
      {"\xff\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(first_language_is_chinese(c.output), c.chinese) << c.output;
}

class PrefersChinese : public ::testing::Test {
 protected:
  // A `defaults` on an otherwise empty search path that prints `output`
  // (shell built-ins only) and fails, which must not matter.
  void fake_defaults(const std::string& output) {
    write_file(tmp / "defaults", "#!/bin/sh\nprintf '%s\\n' '" + output + "'\nexit 1\n");
    ::chmod((tmp / "defaults").c_str(), 0755);
  }

  TempDir tmp;
  ScopedEnv lang{"LANG", nullptr};
  ScopedEnv lc_all{"LC_ALL", nullptr};
  ScopedEnv lc_messages{"LC_MESSAGES", nullptr};
  ScopedEnv path{"PATH", tmp.path().c_str()};
};

TEST_F(PrefersChinese, AnyOfTheThreeVariablesDecidesWithoutAChild) {
  // A `defaults` that would answer Chinese leaves a trace when it runs.
  write_file(tmp / "defaults", "#!/bin/sh\n: > \"${0%/*}/ran\"\necho zh\n");
  ::chmod((tmp / "defaults").c_str(), 0755);
  {
    ScopedEnv v("LANG", "zh_CN.UTF-8");
    EXPECT_TRUE(prefers_chinese());
  }
  {
    ScopedEnv a("LC_ALL", "en_US.UTF-8");
    ScopedEnv b("LANG", "zh_TW.UTF-8");
    EXPECT_TRUE(prefers_chinese());
  }
  {
    ScopedEnv v("LC_MESSAGES", "ZH");
    EXPECT_TRUE(prefers_chinese());
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));
  {
    ScopedEnv v("LANG", "\xff" "zh");  // not valid text: skipped, so the list decides
    EXPECT_TRUE(prefers_chinese());
    EXPECT_TRUE(std::filesystem::exists(tmp / "ran"));
  }
}

TEST_F(PrefersChinese, FallsBackToTheSystemLanguageList) {
  ScopedEnv v("LANG", "en_GB.UTF-8");
  fake_defaults("(\n    \"zh-Hans-CN\",\n    \"en-US\"\n)");
  EXPECT_TRUE(prefers_chinese());
  fake_defaults("(\n    \"en-US\",\n    \"zh-Hans\"\n)");
  EXPECT_FALSE(prefers_chinese());
}

TEST_F(PrefersChinese, NoDefaultsProgramMeansNo) {
  EXPECT_FALSE(prefers_chinese());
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
  const auto result = set_ui_prefs(app, {}, "zh");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "tray icon not found: main");
  EXPECT_EQ(lock_plctl_language().get(), "zh");
}

}  // namespace
}  // namespace pelorin::test
