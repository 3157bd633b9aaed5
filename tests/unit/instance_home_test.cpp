/*
 * Pins down how the home directory is chosen and spelled, and how the tools cache below it is
 * measured. absolute_home_value and home_base are tested with their inputs passed as arguments,
 * while the other tests set environment variables, and in one case the working directory, before
 * calling functions that read them. Both belong to the whole process, so they are changed only
 * through scoped objects that live as long as the checks relying on them.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "instance/home.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;

// Moves the process into a directory for the life of the object.
class ScopedCwd {
 public:
  // The member initializer records the old directory before the body changes it, so the order
  // matters. A directory that cannot be entered throws here.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    std::error_code ec;
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the whole test program.
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

struct HomeValueCase {
  const char* value;
  std::optional<std::string> cwd;
  const char* expected;
};

TEST(PelorinHome, HomeValueIsMadeAbsoluteLexically) {
  const std::optional<std::string> w = "/w";
  // Only "." parts and repeated slashes are dropped. ".." stays, since removing it by text alone
  // could name another directory when the part before it is a link. Exactly two leading slashes
  // are kept, while three or more become one, and a trailing slash survives: "x//" gives "/w/x/".
  // With no known working directory a relative value stays untouched, but an absolute one is still
  // tidied.
  const HomeValueCase cases[] = {
      {"relative/dir", w, "/w/relative/dir"},
      {"/a/./b//c/", w, "/a/b/c/"},
      {"/a/../b", w, "/a/../b"},
      {"a/../b", w, "/w/a/../b"},
      {"//srv/x", w, "//srv/x"},
      {"///srv", w, "/srv"},
      {"////srv//x", w, "/srv/x"},
      {"~/p", w, "/w/~/p"},
      {"./x", w, "/w/x"},
      {".", w, "/w"},
      {"./", w, "/w/"},
      {"x//", w, "/w/x/"},
      {"/", w, "/"},
      {"//", w, "//"},
      {"/.", w, "/"},
      {"x", std::string("/"), "/x"},
      {"x", std::string("/w/"), "/w/x"},
      {"rel/./x/", std::nullopt, "rel/./x/"},
      {"/abs//x", std::nullopt, "/abs/x"},
      {"/a/\xff\xfe/b", w, "/a/\xff\xfe/b"},
  };
  for (const auto& c : cases) {
    // native() compares the exact text. Comparing paths goes part by part and would treat "/a//b"
    // and "/a/b" as equal.
    EXPECT_EQ(absolute_home_value(c.value, c.cwd).native(), c.expected)
        << "value " << c.value << " cwd " << c.cwd.value_or("<unknown>");
  }
}

TEST(PelorinHome, FallbackDirectoryOrder) {
  const std::optional<std::string> db = "/home/db";
  const std::optional<std::string> no_db;
  const std::optional<std::string> empty_db = "";
  // The arguments stand in order of preference, with "/tmp" as the last resort. At each step an
  // empty string counts as missing, just like a null or absent value.
  EXPECT_EQ(home_base("/home/env", db, "/tmpdir"), "/home/env");
  EXPECT_EQ(home_base("", db, "/tmpdir"), "/home/db");
  EXPECT_EQ(home_base(nullptr, db, "/tmpdir"), "/home/db");
  EXPECT_EQ(home_base(nullptr, empty_db, "/tmpdir"), "/tmpdir");
  EXPECT_EQ(home_base("", no_db, "/tmpdir"), "/tmpdir");
  EXPECT_EQ(home_base(nullptr, no_db, nullptr), "/tmp");
  EXPECT_EQ(home_base(nullptr, no_db, ""), "/tmp");
}

TEST(PelorinHome, RelativeValueFollowsTheWorkingDirectoryWithoutTildeExpansion) {
  TempDir dir;
  // The temporary directory may be reached through a link, while the working directory is reported
  // with links resolved, so the expected paths must start from the canonical form.
  const fs::path real = fs::canonical(dir.path());
  ScopedCwd cwd(real);
  ScopedEnv home("HOME", "/should/not/matter");
  {
    ScopedEnv value("PELORIN_HOME", "relative/./dir");
    EXPECT_EQ(pelorin_home(), real / "relative" / "dir");
  }
  {
    ScopedEnv value("PELORIN_HOME", "~/p/");
    EXPECT_EQ(pelorin_home().native(), real.native() + "/~/p/");
  }
  // Nothing is created on the way.
  EXPECT_FALSE(fs::exists(real / "relative"));
  EXPECT_FALSE(fs::exists(real / "~"));
}

TEST(PelorinHome, EmptyOrUnsetValueFallsBackToHome) {
  ScopedEnv home("HOME", "/home/someone");
  // The cast gives both list elements the type const char*; a bare nullptr next to "" would leave
  // the loop without a single element type.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("PELORIN_HOME", value);
    EXPECT_EQ(pelorin_home(), "/home/someone/.pelorin");
  }
}

TEST(PelorinHome, MissingHomeVariableUsesTheUserDatabase) {
  const passwd* pw = getpwuid(getuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir) GTEST_SKIP() << "the current user has no home entry";
  const fs::path expected = fs::path(pw->pw_dir) / ".pelorin";
  ScopedEnv value("PELORIN_HOME", nullptr);
  // A decoy: the user database has to win over TMPDIR when HOME gives nothing.
  ScopedEnv tmp("TMPDIR", "/not/this/one");
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("HOME", home);
    EXPECT_EQ(pelorin_home(), expected);
  }
}

TEST(PelorinHome, DerivedPaths) {
  ScopedEnv value("PELORIN_HOME", "/srv//h/");
  EXPECT_EQ(desktop_instance_dir().native(), "/srv/h/instances/desktop");
  EXPECT_EQ(config_yaml_path().native(), "/srv/h/instances/desktop/data/config.yaml");
}

TEST(ToolsCacheSize, ZeroWithoutACache) {
  TempDir dir;
  ScopedEnv value("PELORIN_HOME", dir.path().c_str());
  EXPECT_EQ(tools_cache_size(), 0u);
  write_file(dir / "tools" / "cache", std::string(10, 'x'));  // a file, not a folder
  EXPECT_EQ(tools_cache_size(), 0u);
}

TEST(ToolsCacheSize, CountsNestedFilesAndNeverFollowsLinks) {
  TempDir dir;
  ScopedEnv value("PELORIN_HOME", dir.path().c_str());
  const fs::path cache = dir / "tools" / "cache";
  write_file(cache / "a.bin", std::string(100, 'a'));
  write_file(cache / "x" / "b.bin", std::string(20, 'b'));
  write_file(cache / "x" / "y" / "z" / "c.bin", std::string(3, 'c'));
  write_file(cache / "x" / "empty.bin", "");
  fs::create_directories(cache / "empty" / "deeper");
  // Outside the cache: reached only through links, never counted.
  write_file(dir / "big.bin", std::string(1 << 20, 'L'));
  write_file(dir / "elsewhere" / "d.bin", std::string(5000, 'd'));
  fs::create_symlink(dir / "big.bin", cache / "link-to-big");
  fs::create_directory_symlink(dir / "elsewhere", cache / "x" / "link-to-dir");
  // This link points back at the cache itself, so following it would count files again or never
  // finish.
  fs::create_directory_symlink(cache, cache / "x" / "loop");
  fs::create_symlink(dir / "missing", cache / "dangling");
  // Opening a FIFO for reading blocks until a writer appears, so a size taken by opening each
  // entry would hang here.
  ASSERT_EQ(mkfifo((cache / "fifo").c_str(), 0600), 0);
  // The regular files add up to 100 + 20 + 3 + 0 = 123; the links, empty folders and FIFO add
  // nothing.
  EXPECT_EQ(tools_cache_size(), 123u);
}

}  // namespace
}  // namespace pelorin::test
