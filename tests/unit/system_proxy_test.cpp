/*
 * Checks how the text printed by `scutil --proxy` becomes a SystemProxy, and how that command is
 * run. The parser tests feed fixed text to parse_proxy_output() and proxy_url_for(). The detection
 * tests put a shell script or an empty directory on PATH and call detect_system_proxy(), so the
 * machine's own proxy settings play no part.
 */
#include "plctl/system_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/temp_dir.h"

namespace pelorin {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Puts an executable `scutil` printing `output` first on PATH.
void install_scutil(const TempDir& dir, const std::string& output) {
  // Kept in a file that the script prints with `cat`, so the text needs no shell quoting.
  write_file(dir / "output.txt", output);
  // Any argument but `--proxy` ends the script before it prints. It finishes with status 1 even on
  // success, so a test that expects a parsed result also shows that the exit status does not
  // discard the output.
  write_file(dir / "bin" / "scutil",
             "#!/bin/sh\n[ \"$1\" = --proxy ] || exit 64\ncat '" + (dir / "output.txt").string() + "'\nexit 1\n");
  std::filesystem::permissions(dir / "bin" / "scutil", std::filesystem::perms::owner_all);
}

SystemProxy make(std::optional<std::string> http, std::optional<std::string> https = std::nullopt,
                 std::optional<std::string> socks = std::nullopt, std::vector<std::string> exceptions = {}) {
  return SystemProxy{std::move(http), std::move(https), std::move(socks), std::move(exceptions)};
}

// Mixes the awkward parts: an empty list entry, CRLF line ends, an HTTPS section without a port,
// and an interface block that repeats outer keys.
const char kWithInterface[] =
    "<dictionary> {\n"
    "  ExceptionsList : <array> {\n"
    "    0 : *.local\n"
    "    1 : \n"
    "    2 : 169.254/16\n"
    "  }\n"
    "  HTTPEnable : 1\n"
    "  HTTPPort : 8080\n"
    "  HTTPProxy : proxy.example\n"
    "  HTTPSEnable : 1\r\n"
    "  HTTPSProxy : secure.example\r\n"
    "  __SCOPED__ : <dictionary> {\n"
    "    en0 : <dictionary> {\n"
    "      ExceptionsList : <array> {\n"
    "        0 : *.local\n"
    "      }\n"
    "      HTTPPort : 3128\n"
    "      HTTPProxy : other.example\n"
    "    }\n"
    "  }\n"
    "}\n";

TEST(SystemProxy, ParsesNestedSectionsLaterKeysWinning) {
  const SystemProxy p = parse_proxy_output(kWithInterface);
  // Nesting is ignored, so the block for en0 overwrites the host and port with other.example and
  // 3128, while HTTPEnable still comes from the outer level.
  EXPECT_EQ(p.http, "http://other.example:3128");
  EXPECT_EQ(p.https, std::nullopt);  // no HTTPSPort
  EXPECT_EQ(p.socks, std::nullopt);
  // "1 : " trims to "1 :", which holds no separator; the nested block adds its entry again.
  EXPECT_EQ(p.exceptions, (std::vector<std::string>{"*.local", "169.254/16", "*.local"}));
}

TEST(SystemProxy, ParsingCases) {
  struct Case {
    std::string output;
    SystemProxy expected;
  };
  // A line splits at its first " : ", so "HTTPSProxy : a : b" gives the host "a : b", and
  // "HTTPProxy:x" is no entry at all. The enable value must be 1; "true" does not count. Once the
  // closing brace ends the exceptions list, "2 : d" no longer adds to it.
  const Case cases[] = {
      {"HTTPEnable : 0\nHTTPProxy : h\nHTTPPort : 1\n", {}},
      {"HTTPEnable : 1 \nHTTPProxy : h\n", {}},
      {"HTTPEnable : true\nHTTPProxy : h\nHTTPPort : 1\n", {}},
      {"SOCKSEnable : 1\nSOCKSProxy : s.example\nSOCKSPort : 1080",
       make(std::nullopt, std::nullopt, "socks5h://s.example:1080")},
      {"HTTPSEnable : 1\nHTTPSProxy : a : b\nHTTPSPort :  443 ", make(std::nullopt, "http://a : b:443")},
      {"  \t HTTPEnable : 1\nHTTPProxy:x\nHTTPProxy : [::1]\nHTTPPort : 1\n", make("http://[::1]:1")},
      {"ExceptionsList : <array> {\n0 : a\nno separator\n 1 : b : c \n}\n2 : d\n",
       make(std::nullopt, std::nullopt, std::nullopt, {"a", "b : c"})},
      {"HTTPEnable : 1\nHTTPProxy : h\xff\nHTTPPort : 1\n", make("http://h\xEF\xBF\xBD:1")},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proxy_output(c.output), c.expected) << c.output;
}

TEST(SystemProxy, ProxyUrlForNeedsEnableHostAndPort) {
  // X has all three keys, Y lacks its port and Z has none.
  const ProxyKeys keys{{"XEnable", "1"}, {"XProxy", "host"}, {"XPort", "9"}, {"YEnable", "1"}, {"YProxy", "h"}};
  EXPECT_EQ(proxy_url_for(keys, "X", "socks5h"), "socks5h://host:9");
  EXPECT_EQ(proxy_url_for(keys, "Y", "http"), std::nullopt);
  EXPECT_EQ(proxy_url_for(keys, "Z", "http"), std::nullopt);
}

TEST(SystemProxy, DetectRunsScutilFromPath) {
  TempDir dir;
  install_scutil(dir, kWithInterface);
  // The script's directory comes first so that it wins the lookup; the system directories are
  // still needed for `cat`.
  ScopedEnv path("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str());
  EXPECT_EQ(detect_system_proxy(), parse_proxy_output(kWithInterface));
}

TEST(SystemProxy, NoScutilMeansNoProxy) {
  TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  // PATH holds one empty directory, so the command cannot be found.
  ScopedEnv path("PATH", (dir / "empty").c_str());
  EXPECT_EQ(detect_system_proxy(), SystemProxy{});
}

// A `scutil` that hangs or floods counts as no `scutil`, whatever proxy it
// printed first, and the answer comes soon.
TEST(SystemProxy, AHangingOrFloodingScutilMeansNoProxy) {
  const struct {
    const char* what;
    const char* after;  // what the stand-in does once it has printed a proxy
  } cases[] = {
      {"hangs", "sleep 20\n"},  // the shell's own child holds the pipe
      {"floods", "yes 'HTTPPort : 8080' | head -c 256M\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The script prints a complete, enabled proxy before it misbehaves, so returning output read
    // up to that point would fail the comparison with an empty SystemProxy.
    write_file(dir / "bin" / "scutil",
               std::string("#!/bin/sh\nprintf 'HTTPEnable : 1\\nHTTPProxy : p.example\\nHTTPPort : 1\\n'\n") + c.after);
    std::filesystem::permissions(dir / "bin" / "scutil", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(detect_system_proxy(), SystemProxy{});
    // Far below the script's 20-second sleep, so a call that waited for the script to end would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace pelorin
