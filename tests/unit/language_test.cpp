#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/language.h"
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
      write_file(dir_ / "bin/defaults", "#!/bin/sh\n: > '" + mark().string() + "'\n[ \"$*\" = \"read -g AppleLanguages\" ] || exit 3\nprintf '%s' '" + *output + "'\necho noise >&2\n");
      chmod((dir_ / "bin/defaults").c_str(), 0755);
    } else {
      fs::create_directories(dir_ / "bin");
    }
    path_.emplace("PATH", (dir_ / "bin").c_str());
  }
  fs::path mark() const { return dir_ / "ran"; }
  bool ran() const { return fs::exists(mark()); }

 private:
  TempDir dir_;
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

}  // namespace
}  // namespace pelorin::test
