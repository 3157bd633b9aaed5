/*
 * Checks how a deployment record is read and when an instance counts as installed. The functions
 * form layers: parse_deployment judges text alone, read_deployment also needs the management
 * marker and drops records flagged as uninstalled, and deployment_if_ready and installed_endpoint
 * further require that no install is pending. The lower layers answer a refusal with an empty
 * optional, while installed_endpoint turns it into an error text. The tests share one valid text
 * and its parsed form, and those that touch the disk work in a temporary directory of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "instance/deployment.h"
#include "instance/home.h"
#include "support/temp_dir.h"

namespace pelorin {
// Lives in pelorin beside Record because gtest's templates find it by argument-dependent lookup;
// in the test namespace below they would not. Comparing optional records relies on it too.
bool operator==(const Record& a, const Record& b) {
  return a.port == b.port && a.endpoint == b.endpoint && a.core_version == b.core_version &&
         a.uninstalled == b.uninstalled;
}
// gtest finds this by the same lookup and uses it to print a failed comparison as named fields
// instead of raw bytes.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{port " << r.port << ", endpoint '" << r.endpoint << "', core_version '" << r.core_version
      << "', uninstalled " << r.uninstalled << "}";
}
}  // namespace pelorin

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;

// Ends in a newline, so cases can append further keys or document markers directly.
const std::string kValid =
    "port: 5300\n"
    "endpoint: http://127.0.0.1:5300/\n"
    "core_version: 1.4.0\n";
// The endpoint keeps its trailing slash: reading does not tidy the address.
const Record kValidRecord{5300, "http://127.0.0.1:5300/", "1.4.0", false};

// An empty expected value means the whole text is refused; there is no partly read record.
struct ParseCase {
  const char* name;
  std::string yaml;
  std::optional<Record> expected;
};

// The known keys must each have the right kind of value and appear at most once, even if the
// repeat is identical, and uninstalled is the only one that may be left out. Unknown keys may
// repeat and hold anything, as long as the document as a whole is well formed, is a single mapping
// and is valid UTF-8, comments included.
TEST(ParseDeployment, ReadingRules) {
  const std::optional<Record> none;
  // A port must be an integer from 0 to 65535, so 65536 and -1 are refused. Hexadecimal works,
  // 0x14B4 being 4096 + 1024 + 176 + 4 = 5300, but quotes make it a string and refuse it. Endpoint
  // and version are the reverse: any scalar is taken as written, so 007 stays "007" and 1.2 is not
  // turned into a number.
  const ParseCase cases[] = {
      {"valid", kValid, kValidRecord},
      {"keys in any order, flow style", "{core_version: 1.4.0, endpoint: 'http://127.0.0.1:5300/', port: 5300}",
       kValidRecord},
      {"byte order mark", "\xEF\xBB\xBF" + kValid, kValidRecord},
      {"explicit document markers", "---\n" + kValid + "...\n", kValidRecord},
      {"unknown key ignored", kValid + "native_debug_port: 9229\n", kValidRecord},
      {"unknown key repeated with any values", "extra: [1, 2]\n" + kValid + "extra: {a: b}\nextra:\n", kValidRecord},
      {"non-scalar key ignored", "? [port]\n: 1\n" + kValid, kValidRecord},
      {"port 0", "port: 0\nendpoint: e\ncore_version: v\n", Record{0, "e", "v", false}},
      {"port 65535", "port: 65535\nendpoint: e\ncore_version: v\n", Record{65535, "e", "v", false}},
      {"port hexadecimal", "port: 0x14B4\nendpoint: e\ncore_version: v\n", Record{5300, "e", "v", false}},
      {"port tagged int", "port: !!int 5300\nendpoint: e\ncore_version: v\n", Record{5300, "e", "v", false}},
      {"port 70000", "port: 70000\nendpoint: e\ncore_version: v\n", none},
      {"port 65536", "port: 65536\nendpoint: e\ncore_version: v\n", none},
      {"port negative", "port: -1\nendpoint: e\ncore_version: v\n", none},
      {"port single-quoted", "port: '5300'\nendpoint: e\ncore_version: v\n", none},
      {"port double-quoted", "port: \"5300\"\nendpoint: e\ncore_version: v\n", none},
      {"port tagged string", "port: !!str 5300\nendpoint: e\ncore_version: v\n", none},
      {"port fraction", "port: 5300.0\nendpoint: e\ncore_version: v\n", none},
      {"port with trailing text", "port: 5300abc\nendpoint: e\ncore_version: v\n", none},
      {"port empty", "port:\nendpoint: e\ncore_version: v\n", none},
      {"port a list", "port: [5300]\nendpoint: e\ncore_version: v\n", none},
      {"missing port", "endpoint: e\ncore_version: v\n", none},
      {"missing endpoint", "port: 5300\ncore_version: v\n", none},
      {"missing core_version", "port: 5300\nendpoint: e\n", none},
      {"endpoint a mapping", "port: 5300\nendpoint: {a: 1}\ncore_version: v\n", none},
      {"plain 1.2 as text", "port: 5300\nendpoint: 1.2\ncore_version: 1.2\n", Record{5300, "1.2", "1.2", false}},
      {"other scalars as text", "port: 5300\nendpoint: true\ncore_version: 007\n", Record{5300, "true", "007", false}},
      {"aliases followed",
       "base: &ep 'http://127.0.0.1:5301'\nnum: &p 5301\nport: *p\nendpoint: *ep\ncore_version: 2.0\n",
       Record{5301, "http://127.0.0.1:5301", "2.0", false}},
      {"undefined alias", "port: 5300\nendpoint: *nope\ncore_version: v\n", none},
      {"port twice", kValid + "port: 5300\n", none},
      {"endpoint twice", kValid + "endpoint: http://127.0.0.1:5300/\n", none},
      {"uninstalled twice", kValid + "uninstalled: false\nuninstalled: false\n", none},
      {"uninstalled true", kValid + "uninstalled: true\n", Record{5300, "http://127.0.0.1:5300/", "1.4.0", true}},
      {"uninstalled false", kValid + "uninstalled: false\n", kValidRecord},
      {"uninstalled null", kValid + "uninstalled: null\n", none},
      {"uninstalled empty", kValid + "uninstalled:\n", none},
      {"uninstalled quoted", kValid + "uninstalled: 'true'\n", none},
      {"uninstalled a number", kValid + "uninstalled: 1\n", none},
      {"two documents", kValid + "---\n" + kValid, none},
      {"second document empty", kValid + "---\n", none},
      {"empty file", "", none},
      {"only a comment", "# nothing here\n", none},
      {"empty document", "---\n", none},
      {"null document", "~\n", none},
      {"a sequence", "- port: 5300\n  endpoint: e\n  core_version: v\n", none},
      {"a scalar", "port\n", none},
      {"quoted empty scalar", "''\n", none},
      {"malformed", "port: [5300\nendpoint: e\n", none},
      {"invalid UTF-8 in a value", "port: 5300\nendpoint: http://\xff/\ncore_version: v\n", none},
      {"invalid UTF-8 in a comment", kValid + "# \xC0\xAF\n", none},
      {"deep nesting", "extra: " + std::string(100000, '[') + "\n" + kValid, none},
      // Inputs that once sent the YAML loader into an endless, allocating loop.
      {"a lone comma", ",", none},
      {"comma and colon", ",:", none},
      {"comma after a dash", "- ,", none},
      {"comma as a key", "? ,", none},
  };
  // The name identifies the failing row, and the rows after it still run. For the 100000 open
  // brackets and the stray commas, returning at all is part of the check, since a relapse would
  // show as a crash or a hang.
  for (const auto& c : cases) EXPECT_EQ(parse_deployment(c.yaml), c.expected) << c.name;
}

// An instance directory with a deployment record and, unless told otherwise,
// its management marker.
fs::path make_instance(const fs::path& dir, const std::string& yaml, bool marker = true) {
  // The instance directory is created along with its first file. Returning dir lets a call sit
  // directly inside read_deployment.
  write_file(dir / "deployment.yaml", yaml);
  if (marker) write_file(dir / ".plctl-managed", "");
  return dir;
}

TEST(ReadDeployment, NeedsTheManagementMarkerAsARegularFile) {
  TempDir tmp;
  EXPECT_EQ(read_deployment(make_instance(tmp / "ok", kValid)), kValidRecord);
  // The record is valid, so only the missing marker can cause the refusal.
  EXPECT_EQ(read_deployment(make_instance(tmp / "none", kValid, false)), std::nullopt);

  const fs::path as_dir = make_instance(tmp / "dir", kValid, false);
  // The name exists but is a directory, so a plain existence check would accept it wrongly.
  fs::create_directory(as_dir / ".plctl-managed");
  EXPECT_EQ(read_deployment(as_dir), std::nullopt);

  const fs::path dangling = make_instance(tmp / "dangling", kValid, false);
  // The link exists but its target does not, so there is no regular file behind the name.
  fs::create_symlink(tmp / "missing", dangling / ".plctl-managed");
  EXPECT_EQ(read_deployment(dangling), std::nullopt);

  const fs::path linked = make_instance(tmp / "linked", kValid, false);
  write_file(tmp / "real-marker", "");
  // Links are followed: one that leads to a regular file counts as the marker.
  fs::create_symlink(tmp / "real-marker", linked / ".plctl-managed");
  EXPECT_EQ(read_deployment(linked), kValidRecord);
}

TEST(ReadDeployment, UninstalledOrUnreadableRecordReadsAsNone) {
  TempDir tmp;
  // parse_deployment returns such a record with its flag set; this layer is the one that turns it
  // into none.
  EXPECT_EQ(read_deployment(make_instance(tmp / "gone", kValid + "uninstalled: true\n")), std::nullopt);
  EXPECT_EQ(read_deployment(make_instance(tmp / "kept", kValid + "uninstalled: false\n")), kValidRecord);
  EXPECT_EQ(read_deployment(make_instance(tmp / "bad", "port: 70000\nendpoint: e\ncore_version: v\n")), std::nullopt);
  EXPECT_EQ(read_deployment(tmp / "nowhere"), std::nullopt);

  const fs::path missing = tmp / "missing";
  // The marker alone is not enough; the directory holds no record.
  write_file(missing / ".plctl-managed", "");
  EXPECT_EQ(read_deployment(missing), std::nullopt);

  const fs::path as_dir = tmp / "yaml-dir";
  write_file(as_dir / ".plctl-managed", "");
  // A directory in place of the record can be opened but not read as a file, and must give none as
  // well.
  fs::create_directory(as_dir / "deployment.yaml");
  EXPECT_EQ(read_deployment(as_dir), std::nullopt);

  // A FIFO in place of the record must not stall the reader.
  const fs::path fifo = tmp / "fifo";
  write_file(fifo / ".plctl-managed", "");
  // Opening a FIFO for reading normally blocks until a writer appears, and here there is none. The
  // assertion matters because without the FIFO the file would just be missing and the check would
  // prove nothing.
  ASSERT_EQ(mkfifo((fifo / "deployment.yaml").c_str(), 0600), 0);
  EXPECT_EQ(read_deployment(fifo), std::nullopt);
}

// The suffix joins the last real name, so a trailing "/" or "/." is dropped first. Where there is
// no such name, as in "/" or "/h/..", the marker falls inside the directory as ".install-pending".
// A byte that is not valid UTF-8 becomes the replacement character, the bytes EF BF BD.
TEST(InstallMarker, PathIsASiblingNamedAfterTheLastComponent) {
  const struct {
    const char* dir;
    const char* marker;
  } cases[] = {
      {"/h/instances/desktop", "/h/instances/desktop.install-pending"},
      {"/h/instances/desktop/", "/h/instances/desktop.install-pending"},
      {"/h/instances/desktop/.", "/h/instances/desktop.install-pending"},
      {"desktop", "desktop.install-pending"},
      {"/h/bad\xff", "/h/bad\xEF\xBF\xBD.install-pending"},
      {"/", "/.install-pending"},
      {"/h/..", "/h/../.install-pending"},
  };
  // Compares the native strings because path equality works on elements and would overlook doubled
  // separators.
  for (const auto& c : cases) EXPECT_EQ(install_marker_path(c.dir).native(), c.marker) << c.dir;
}

TEST(InstallMarker, HidesTheRecordUntilCleared) {
  TempDir tmp;
  // Must be set before desktop_instance_dir is called, since the instance directory is looked up
  // under it.
  ScopedEnv home("PELORIN_HOME", (tmp / "home").c_str());
  const fs::path dir = desktop_instance_dir();
  EXPECT_EQ(installed_endpoint(), Result<std::string>(fail("Pelorin is not installed")));

  // Clearing a marker that is not there changes nothing.
  set_install_pending(dir, false);
  EXPECT_FALSE(install_pending(dir));
  // Clearing must not create the parent directories as a side effect.
  EXPECT_FALSE(fs::exists(tmp / "home"));

  // Setting it creates the missing parents, beside the instance directory.
  set_install_pending(dir, true);
  const fs::path marker = tmp / "home" / "instances" / "desktop.install-pending";
  EXPECT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
  EXPECT_TRUE(install_pending(dir));
  // Only the parents are made. The instance directory itself is left to whoever installs into it.
  EXPECT_FALSE(fs::exists(dir));

  make_instance(dir, kValid);
  // read_deployment does not look at the pending marker, so code that needs a finished install has
  // to go through deployment_if_ready or installed_endpoint.
  EXPECT_EQ(read_deployment(dir), kValidRecord);
  EXPECT_EQ(deployment_if_ready(dir), std::nullopt);
  // A pending install gives the same error as no install, so callers cannot tell the two apart
  // from it.
  EXPECT_EQ(installed_endpoint(), Result<std::string>(fail("Pelorin is not installed")));

  // Setting it again empties a marker that has content.
  write_file(marker, "leftover");
  set_install_pending(dir, true);
  EXPECT_EQ(fs::file_size(marker), 0u);

  // Removing the marker is the step that makes the record visible, so an installer must write the
  // record before it.
  set_install_pending(dir, false);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(deployment_if_ready(dir), kValidRecord);
  EXPECT_EQ(installed_endpoint(), Result<std::string>("http://127.0.0.1:5300/"));
}

TEST(InstallMarker, AnyKindOfFileCountsAndFailuresAreSilent) {
  TempDir tmp;
  const fs::path dir = make_instance(tmp / "instances" / "desktop", kValid);
  fs::create_directory(tmp / "instances" / "desktop.install-pending");
  // Unlike the management marker, which must be a regular file, this one counts by its name alone,
  // even as a directory.
  EXPECT_TRUE(install_pending(dir));
  EXPECT_EQ(deployment_if_ready(dir), std::nullopt);

  // A parent that is a file: nothing can be created, nothing is reported.
  write_file(tmp / "blocked", "");
  const fs::path blocked = tmp / "blocked" / "instances" / "desktop";
  set_install_pending(blocked, true);
  // The marker was requested but does not exist, and the setter gave no sign of it. A caller that
  // depends on the marker has to ask install_pending.
  EXPECT_FALSE(install_pending(blocked));
  // Clearing under the same blocked parent must also return quietly; an exception here would fail
  // the test.
  set_install_pending(blocked, false);
}

}  // namespace
}  // namespace pelorin::test
