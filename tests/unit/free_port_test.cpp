/*
 * Covers three steps in choosing a port: telling whether two paths name the same directory,
 * collecting the ports other installations claim, and searching upwards for one that is free. The
 * collecting tests pair a JSON listing with deployment.yaml files on disk, many of them malformed,
 * and compare the exact order of the result. The search tests hold real sockets on this machine,
 * so they accept a range of answers where other processes could interfere.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/install.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A listening socket held for the life of the object. Port 0 lets the
// system pick one.
class Listener {
 public:
  Listener(in_addr_t address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof addr;
    // The chain stops at the first failure, so port() gives the system's choice only when ok() is
    // true. getsockname is what replaces a requested port 0 with the real number.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 1) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

const std::vector<std::uint16_t> kReserved = {5400, 5401, 5410};

// Single dots inside a path, doubled slashes and a trailing slash drop out, so /nonexistent/a/./b
// and /nonexistent/a//b/ both come down to nonexistent, a, b. A ".." stays as written, since
// without the directories nothing tells where it leads. The relative cases rely on the working
// directory having no rel/a.
TEST(SamePath, ComparesByComponentsWhenThePathsDoNotExist) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/nonexistent/a/./b", "/nonexistent/a//b/", true},
      {"/nonexistent/x", "/nonexistent/x/", true},
      {"/nonexistent/a/../b", "/nonexistent/b", false},
      {"./rel/a", "./rel/a", true},
      {"./rel/a", "rel/a", false},  // a leading "." counts
      {"rel/./a", "rel/a", true},
      {"/nonexistent/x", "/nonexistent/y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(SamePath, ResolvesExistingPathsThroughLinksAndDotDot) {
  TempDir tmp;
  fs::create_directories(tmp / "real" / "desktop");
  fs::create_directories(tmp / "other");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_TRUE(same_path(tmp / "link" / "desktop", tmp / "real" / "desktop"));
  EXPECT_TRUE(same_path(tmp / "other" / ".." / "real" / "desktop", tmp / "real" / "desktop"));
  EXPECT_FALSE(same_path(tmp / "other", tmp / "real"));
  // One side missing: compared as written.
  EXPECT_FALSE(same_path(tmp / "link" / "gone", tmp / "real" / "gone"));
}

TEST(PortsInUse, CollectsOtherInstallationsPortsInOrder) {
  TempDir tmp;
  const fs::path desktop = tmp / "instances" / "desktop";
  fs::create_directories(desktop);
  fs::create_directories(tmp / "one");
  // Only native_debug_port is expected from a record; its own port line is not, as the last
  // listing entry shows by adding 65535 and 5402 but no 5300.
  write_file(tmp / "one" / "deployment.yaml", "port: 5300\nnative_debug_port: 5402\n");
  fs::create_directories(tmp / "two");
  write_file(tmp / "two" / "deployment.yaml", "native_debug_port: !custom 5404\n");
  fs::create_directories(tmp / "three");
  write_file(tmp / "three" / "deployment.yaml", "native_debug_port: \"5406\"\n");
  fs::create_directories(tmp / "four");
  write_file(tmp / "four" / "deployment.yaml", "native_debug_port: [1, 2\n");  // not YAML
  fs::create_directories(tmp / "five");
  write_file(tmp / "five" / "deployment.yaml", ",");  // once an endless loop of the YAML loader
  // This 5499 would show up in the result if the desktop's own entry were not passed over.
  write_file(desktop / "deployment.yaml", "native_debug_port: 5499\n");

  const json data = {
      {"instances", json::array({
                        {{"dir", (tmp / "one").string()}, {"port", 5300}},
                        {{"dir", (tmp / "two").string()}, {"port", 5301}, {"status", "not_installed"}},
                        {{"dir", (tmp / "three").string()}, {"port", "5302"}},
                        {{"dir", (tmp / "four").string()}, {"port", -1}},
                        {{"dir", (tmp / "five").string()}},
                        {{"dir", (tmp / "missing").string()}, {"port", 70000}},
                        {{"port", 5303}},                                   // no dir: the port still counts
                        {{"dir", 7}, {"port", 5.5}},                        // neither counts
                        {{"dir", desktop.string() + "/"}, {"port", 5498}},  // the desktop instance itself
                        {{"dir", (tmp / "instances" / "." / "desktop").string()}, {"port", 5497}},
                        "not an object",
                        {{"dir", (tmp / "one").string()}, {"port", 65535}},
                    })}};
  // After the reserved ports, each entry adds its listed port and then its record's debug port.
  // "one" gives 5300 and 5402; "two" gives 5301 and 5404, despite its status and the custom tag.
  // Quoted, negative, fractional and too large numbers add nothing, and both spellings of the
  // desktop directory are skipped. The repeated "one" adds 5402 again: duplicates are kept.
  const std::vector<std::uint16_t> expected = {5400, 5401, 5410, 5300, 5402, 5301, 5404, 5303, 65535, 5402};
  EXPECT_EQ(ports_in_use(data, desktop), expected);
}

TEST(PortsInUse, AFifoInPlaceOfAnotherRecordAddsNothingAndDoesNotBlock) {
  TempDir tmp;
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  make_fifo(tmp / "other" / "deployment.yaml");
  const json data = {{"instances", json::array({{{"dir", (tmp / "other").string()}, {"port", 5300}}})}};
  expect_not_stuck_on(tmp / "other" / "deployment.yaml", [&] {
    EXPECT_EQ(ports_in_use(data, tmp / "desktop"), (std::vector<std::uint16_t>{5400, 5401, 5410, 5300}));
  });
}

TEST(PortsInUse, OnlyTheReservedPortsWhenThereIsNoListing) {
  // In turn: null, a list at the top, instances of the wrong type, and no instances member.
  for (const json& data : {json(), json::array(), json{{"instances", json::object()}}, json{{"other", 1}}})
    EXPECT_EQ(ports_in_use(data, "/d"), kReserved) << data.dump();
}

TEST(FindFreePort, SkipsUsedPortsAndPortsTakenOnEitherAddress) {
  // Three ports held by others: one on loopback only, one on all interfaces
  // only, and a third that is merely listed as used.
  Listener loopback(INADDR_LOOPBACK, 0);
  ASSERT_TRUE(loopback.ok());
  const std::uint16_t base = loopback.port();
  Listener any(INADDR_ANY, static_cast<std::uint16_t>(base + 1));
  if (!any.ok()) GTEST_SKIP() << "the next port is taken on this machine";

  // The search starts at base, which is held on loopback; base + 1 is held on all interfaces and
  // base + 2 is listed. The first possible answer is therefore base + 3, and the last of 200
  // candidates is base + 199. Another process may hold base + 3, so no exact value is expected.
  const auto found = find_free_port(base, {static_cast<std::uint16_t>(base + 2)});
  ASSERT_TRUE(found);
  EXPECT_GE(*found, base + 3);
  EXPECT_LE(*found, base + 199);
}

TEST(FindFreePort, ReleasesThePortItFound) {
  Listener probe(INADDR_LOOPBACK, 0);
  ASSERT_TRUE(probe.ok());
  // The probe keeps listening on its own port, so the search begins one above it.
  const std::uint16_t base = static_cast<std::uint16_t>(probe.port() + 1);
  const auto found = find_free_port(base, {});
  ASSERT_TRUE(found);
  // Binding on all interfaces would fail if the search had left a socket listening on either
  // address.
  Listener again(INADDR_ANY, *found);
  EXPECT_TRUE(again.ok()) << "port " << *found << " is still held";
}

TEST(FindFreePort, GivesUpAfterTwoHundredCandidates) {
  std::vector<std::uint16_t> used;
  // 20000 to 20199 is exactly 200 candidates, all listed as used, so the result does not depend on
  // what this machine has open.
  for (unsigned p = 20000; p < 20200; ++p) used.push_back(static_cast<std::uint16_t>(p));
  EXPECT_FALSE(find_free_port(20000, used));
  // Near the top of the range the search stops at 65535.
  used.clear();
  // Only 36 ports remain here, so the end of the range comes before the limit of 200. The counter
  // is unsigned because a 16-bit one would wrap from 65535 to 0 and never end the loop.
  for (unsigned p = 65500; p <= 65535; ++p) used.push_back(static_cast<std::uint16_t>(p));
  EXPECT_FALSE(find_free_port(65500, used));
}

}  // namespace
}  // namespace pelorin::test
