// How the launcher replaces its own state files (settings.json and
// telemetry.json): whole or not at all, through a symbolic link, keeping the
// file's permissions, with one temporary name per file; and how much of each
// of its files it reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plctl/desktop_settings.h"
#include "session/credentials.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry_state.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;

struct StateFile {
  const char* name;
  // Writes the file with content that differs on each call's `n`.
  std::function<void(Shell&, int n)> write;
  // The text that the write with `n` leaves.
  std::function<std::string(int n)> text;
};

const StateFile kFiles[] = {
    {"settings.json",
     [](Shell& shell, int n) {
       ASSERT_TRUE(write_settings(shell, {{{"TOKEN", std::to_string(n)}}, true}));
     },
     [](int n) {
       return settings_text({{{"TOKEN", std::to_string(n)}}, true});
     }},
    {"telemetry.json",
     [](Shell& shell, int n) {
       save_telemetry_state(shell, {"id-" + std::to_string(n), false});
     },
     [](int n) {
       return serialize_telemetry_state({"id-" + std::to_string(n), false});
     }},
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StateFiles, ANewFileIsPrivateAndAnExistingOneKeepsItsMode) {
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    FakeShell shell;
    shell.data_dir = dir.path();
    f.write(shell, 1);
    EXPECT_EQ(mode_of(dir / f.name), 0600);

    ASSERT_EQ(::chmod((dir / f.name).c_str(), 0640), 0);
    f.write(shell, 2);
    EXPECT_EQ(read_file(dir / f.name), f.text(2));
    EXPECT_EQ(mode_of(dir / f.name), 0640);
  }
}

TEST(StateFiles, ASymbolicLinkStaysAndItsTargetIsWritten) {
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    FakeShell shell;
    shell.data_dir = dir / "data";
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "dotfiles");
    write_file(dir / "dotfiles" / "kept", "old");
    ASSERT_EQ(::chmod((dir / "dotfiles" / "kept").c_str(), 0644), 0);
    // A relative link, as a dotfile manager makes them.
    fs::create_symlink("../dotfiles/kept", dir / "data" / f.name);

    f.write(shell, 3);
    EXPECT_TRUE(fs::is_symlink(dir / "data" / f.name));
    EXPECT_EQ(read_file(dir / "dotfiles" / "kept"), f.text(3));
    EXPECT_EQ(mode_of(dir / "dotfiles" / "kept"), 0644);
    EXPECT_EQ(names_in(dir / "dotfiles"), std::vector<std::string>{"kept"});

    // A link to a file not there yet creates that file.
    fs::remove(dir / "dotfiles" / "kept");
    f.write(shell, 4);
    EXPECT_TRUE(fs::is_symlink(dir / "data" / f.name));
    EXPECT_EQ(read_file(dir / "dotfiles" / "kept"), f.text(4));
  }
}

TEST(StateFiles, OneTemporaryNameSoALeftoverIsReplaced) {
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    FakeShell shell;
    shell.data_dir = dir.path();
    // What a crash in the middle of a write leaves behind.
    const std::string leftover = std::string(f.name) + ".tmp";
    write_file(dir / leftover, "half a fi");
    ASSERT_EQ(::chmod((dir / leftover).c_str(), 0666), 0);
    for (int n = 0; n < 5; ++n) f.write(shell, n);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{f.name});
    EXPECT_EQ(read_file(dir / f.name), f.text(4));
    EXPECT_EQ(mode_of(dir / f.name), 0600);

    // A link planted at the temporary name is not followed.
    write_file(dir / "victim", "untouched");
    fs::create_symlink(dir / "victim", dir / leftover);
    f.write(shell, 5);
    EXPECT_EQ(read_file(dir / "victim"), "untouched");
    EXPECT_EQ(read_file(dir / f.name), f.text(5));
  }
}

// Each file the launcher reads whole holds valid content padded with white
// space to a size: up to its limit it reads as written, one byte more and it
// reads as a file that cannot be read.
struct ReadFile {
  const char* name;
  std::uint64_t limit;
  std::string content;
  // Whether the file in `dir` read as `content` says.
  std::function<bool(Shell&, const fs::path& dir)> read_as_written;
};

const std::string kKey(64, 'a');

const ReadFile kReadFiles[] = {
    {"settings.json", kMaxSettingsBytes, settings_text({{{"TOKEN", "1"}}, false}),
     [](Shell& shell, const fs::path&) {
       const DesktopSettings read = load_settings(shell);
       EXPECT_TRUE(read == DesktopSettings{} || read == (DesktopSettings{{{"TOKEN", "1"}}, false}));
       return read != DesktopSettings{};
     }},
    {"telemetry.json", kMaxTelemetryStateBytes, serialize_telemetry_state({"id-1", false}),
     [](Shell& shell, const fs::path&) {
       const TelemetryState read = load_telemetry_state(shell);
       EXPECT_TRUE(read == TelemetryState{} || read == (TelemetryState{"id-1", false}));
       return read != TelemetryState{};
     }},
    {"account-session.json", kMaxAccountSessionBytes, R"({"token":"t"})",
     [](Shell& shell, const fs::path&) {
       const std::optional<std::string> token = read_account_session(shell);
       EXPECT_TRUE(!token || *token == "t");
       return token.has_value();
     }},
    {"desktop-launcher.key", kMaxKeyFileBytes, kKey,
     [](Shell&, const fs::path& dir) {
       // An unusable key is replaced by a new one.
       const Result<std::string> key = load_or_create_launcher_key(dir / "desktop-launcher.key");
       EXPECT_TRUE(key.has_value());
       return key.has_value() && *key == kKey;
     }},
};

TEST(StateFiles, AFileOverItsLimitReadsAsOneThatCannotBeRead) {
  for (const auto& f : kReadFiles) {
    for (const std::uint64_t size : {f.limit, f.limit + 1}) {
      SCOPED_TRACE(std::string(f.name) + " of " + std::to_string(size) + " bytes");
      TempDir dir;
      FakeShell shell;
      shell.data_dir = dir.path();
      ASSERT_LE(f.content.size(), size);
      write_file(dir / f.name, f.content + std::string(size - f.content.size(), ' '));
      EXPECT_EQ(f.read_as_written(shell, dir.path()), size <= f.limit);
    }
  }
}

}  // namespace
}  // namespace pelorin::test
