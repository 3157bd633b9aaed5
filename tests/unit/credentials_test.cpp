#include "session/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "session/private_file.h"
#include "support/fake_shell.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using test::expect_not_stuck_on;
using test::FakeShell;
using test::make_fifo;
using test::read_file;
using test::TempDir;
using test::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool is_hex_key(const std::string& key) { return std::regex_match(key, std::regex("[0-9a-f]{64}")); }

// ---------------------------------------------------------------- private files

TEST(PrivateFile, TemporaryNameReplacesTheExtension) {
  EXPECT_EQ(private_temp_path("/d/desktop-launcher.key"), fs::path("/d/desktop-launcher.tmp"));
  EXPECT_EQ(private_temp_path("/d/account-session.json"), fs::path("/d/account-session.tmp"));
  EXPECT_EQ(private_temp_path("/d/plain"), fs::path("/d/plain.tmp"));
  EXPECT_EQ(private_temp_path("/d/a.b.c"), fs::path("/d/a.b.tmp"));
}

TEST(PrivateFile, WritesThroughTheTemporaryFileWithMode0600) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);  // even with nothing masked the file is private
  const fs::path target = dir / "deep/er/account-session.json";
  Status_ written = write_private_file(target, "first");
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "deep/er/account-session.tmp"));
}

TEST(PrivateFile, ReusesALeftOverTemporaryFileAndReplacesAPublicOne) {
  TempDir dir;
  const fs::path target = dir / "desktop-launcher.key";
  write_file(target, "old contents that are long");
  ::chmod(target.c_str(), 0644);
  write_file(dir / "desktop-launcher.tmp", "a much longer left-over from an interrupted write");
  ::chmod((dir / "desktop-launcher.tmp").c_str(), 0666);

  ASSERT_TRUE(write_private_file(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "desktop-launcher.tmp"));
}

TEST(PrivateFile, FailuresAreReportedAndLeaveTheFileAlone) {
  TempDir dir;
  // The parent is a file.
  write_file(dir / "blocker", "x");
  Status_ r = write_private_file(dir / "blocker/key", "k");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());

  // A link planted at the temporary name is not followed.
  write_file(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", dir / "account-session.tmp");
  EXPECT_FALSE(write_private_file(dir / "account-session.json", "secret"));
  EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
  EXPECT_FALSE(fs::exists(dir / "account-session.json"));
}

// ---------------------------------------------------------------- launcher key

TEST(LauncherKey, NewKeysAre64LowerCaseHexDigitsAndDiffer) {
  Result<std::string> a = new_launcher_key(), b = new_launcher_key();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_hex_key(*a)) << *a;
  EXPECT_TRUE(is_hex_key(*b)) << *b;
  EXPECT_NE(*a, *b);
}

TEST(LauncherKey, AKeyFileOfAtLeast32BytesIsUsedAsItStands) {
  struct Case {
    std::string content;
    std::string key;
  };
  const std::vector<Case> cases = {
      {std::string(40, '!') + "\n", std::string(40, '!')},                     // any characters, trailing line break
      {"  " + std::string(32, 'Z') + " \t\r\n", std::string(32, 'Z')},         // exactly 32 after trimming
      {std::string(200, 'k'), std::string(200, 'k')},                          // no upper bound
      {"\xC3\xA9" + std::string(30, 'a'), "\xC3\xA9" + std::string(30, 'a')},  // 32 bytes, 31 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    const fs::path key_file = dir / "data/desktop-launcher.key";
    write_file(key_file, c.content);
    ::chmod(key_file.c_str(), 0644);
    Result<std::string> key = load_or_create_launcher_key(key_file);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, c.key);
    EXPECT_EQ(read_file(key_file), c.content);  // not rewritten
    EXPECT_EQ(mode_of(key_file), 0644u);
  }
}

TEST(LauncherKey, AMissingShortOrUnreadableKeyIsReplacedByANewPrivateOne) {
  const std::vector<std::optional<std::string>> contents = {
      std::nullopt,                           // no file
      std::string(31, 'a'),                   // one byte short
      "   " + std::string(31, 'a') + "\n\n",  // short once trimmed
      std::string(40, 'a') + "\xFF",          // not UTF-8
      std::string(),                          // empty
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content.value_or("<none>"));
    TempDir dir;
    const fs::path key_file = dir / "data/desktop-launcher.key";
    if (content) write_file(key_file, *content);
    Result<std::string> key = load_or_create_launcher_key(key_file);
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(is_hex_key(*key)) << *key;
    EXPECT_EQ(read_file(key_file), *key);  // exactly the key, no line break
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_FALSE(fs::exists(dir / "data/desktop-launcher.tmp"));
    // The next load reuses it.
    EXPECT_EQ(load_or_create_launcher_key(key_file), key);
  }
}

TEST(CredentialFiles, AFifoInPlaceOfEitherFileDoesNotBlock) {
  TempDir dir;
  FakeShell shell;
  shell.data_dir = dir.path();
  make_fifo(dir / "account-session.json");
  expect_not_stuck_on(dir / "account-session.json", [&] { EXPECT_EQ(read_account_session(shell), std::nullopt); });

  // The key file cannot be read, so a new key takes its place.
  const fs::path key_file = dir / "data/desktop-launcher.key";
  make_fifo(key_file);
  expect_not_stuck_on(key_file, [&] {
    Result<std::string> key = load_or_create_launcher_key(key_file);
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(is_hex_key(*key));
    EXPECT_EQ(read_file(key_file), *key);
  });
}

TEST(LauncherKey, LivesInTheDesktopInstanceDataDirectory) {
  TempDir home;
  test::ScopedEnv env("PELORIN_HOME", home.path().c_str());
  EXPECT_EQ(launcher_key_path(), home / "instances/desktop/data/desktop-launcher.key");
  Result<std::string> key = load_or_create_launcher_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(read_file(home / "instances/desktop/data/desktop-launcher.key"), *key);
}

TEST(LauncherKey, FailsWhenTheNewKeyCannotBeWritten) {
  TempDir dir;
  write_file(dir / "data", "a file where the directory should be");
  EXPECT_FALSE(load_or_create_launcher_key(dir / "data/desktop-launcher.key"));
}

TEST(LauncherKey, FlowsThatFindNoKeyAtOnceShareOne) {
  TempDir dir;
  const fs::path key_file = dir / "data/desktop-launcher.key";
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys)
    threads.emplace_back([&k, &key_file] { k = load_or_create_launcher_key(key_file).value_or(""); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, read_file(key_file));
}

// ---------------------------------------------------------------- account session

TEST(AccountSession, ReadsOnlyAStringToken) {
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {R"({"token":"abc"})", "abc"},
      {R"({"token":""})", ""},  // the empty token is a token
      {R"( { "other": 1, "token": "t\u00e9" } )", "t\xC3\xA9"},
      {R"({"token":5})", std::nullopt},
      {R"({"token":null})", std::nullopt},
      {R"({"tok":"abc"})", std::nullopt},
      {R"(["abc"])", std::nullopt},
      {R"("abc")", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},  // no file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("<none>"));
    TempDir dir;
    FakeShell shell;
    shell.data_dir = dir.path();
    if (c.content) write_file(dir / "account-session.json", *c.content);
    EXPECT_EQ(read_account_session(shell), c.token);
  }
}

TEST(AccountSession, StoresCompactJsonPrivatelyAndDeletes) {
  TempDir dir;
  FakeShell shell;
  shell.data_dir = dir / "not-yet-made";
  ASSERT_EQ(resolve_account_session_path(shell), dir / "not-yet-made/account-session.json");

  save_account_session(shell, std::string("to\"k\\en"));
  const fs::path file = dir / "not-yet-made/account-session.json";
  EXPECT_EQ(read_file(file), R"({"token":"to\"k\\en"})");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_account_session(shell), "to\"k\\en");

  save_account_session(shell, std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  save_account_session(shell, std::nullopt);  // already gone: nothing to report
  EXPECT_FALSE(fs::exists(file));
}

TEST(AccountSession, WithoutADataDirectoryNothingIsStored) {
  FakeShell shell;  // no data directory
  EXPECT_EQ(resolve_account_session_path(shell), std::nullopt);
  save_account_session(shell, std::string("t"));
  EXPECT_EQ(read_account_session(shell), std::nullopt);
  save_account_session(shell, std::nullopt);
}

}  // namespace
}  // namespace pelorin
