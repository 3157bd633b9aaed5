#include "app/dashboard_guard.h"

#include <gtest/gtest.h>

#include "common/web_url.h"
#include "support/fake_shell.h"

namespace pelorin {
namespace {

using test::FakeShell;

// ---------------------------------------------------------------- addresses

std::optional<WebOrigin> origin_of(const std::string& text) {
  Result<boost::urls::url> u = parse_web_url(text);
  return u ? web_origin(*u) : std::nullopt;
}

TEST(WebOrigin, ComparesSchemeParsedHostAndPort) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5300/a", "http://127.0.0.1:5300/b?q#f", true},
      {"http://Example.COM/", "http://example.com:80/", true},
      {"HTTPS://example.com/", "https://example.com:443", true},
      {"http://h:/", "http://h/", true},
      {"http://ex%41mple.com/", "http://example.com/", true},
      {"http://[::1]:5300/", "http://[0:0:0:0:0:0:0:1]:5300/x", true},
      {"http://user:pw@127.0.0.1:5300/", "http://127.0.0.1:5300/", true},
      {"http://example.com/", "https://example.com/", false},
      {"http://127.0.0.1:5300/", "http://127.0.0.1:5301/", false},
      {"http://127.0.0.1/", "http://127.0.0.1:5300/", false},
      {"http://localhost:5300/", "http://127.0.0.1:5300/", false},
      {"http://127.0.0.1:5300/", "http://127.0.0.1.evil.example:5300/", false},
      {"ws://h/", "http://h/", false},
      // hosts and ports in the form a browser reads them
      {"http://127.1:5300/", "http://127.0.0.1:5300/", true},
      {"http://0x7f.0.0.1:5300/", "http://127.0.0.1:5300/", true},
      {"http://0X7F.1:5300/", "http://127.0.0.1:5300/", true},
      {"http://0177.0.0.1:5300/", "http://127.0.0.1:5300/", true},
      {"http://2130706433:5300/", "http://127.0.0.1:5300/", true},
      {"http://127.0.0.1.:5300/", "http://127.0.0.1:5300/", true},
      {"http://127%2E0.0.1:5300/", "http://127.0.0.1:5300/", true},
      {"http://0x7f000001:5300/", "http://127.0.0.1:5300/", true},
      {"http://127.0.0.1:05300/", "http://127.0.0.1:5300/", true},
      {"http:127.0.0.1:5300/x", "http://127.0.0.1:5300/", true},
      {"http:///127.0.0.1:5300/x", "http://127.0.0.1:5300/", true},
      {"http://0.0.0.0x7f:5300/", "http://0.0.0.127:5300/", true},
      {"http://127.0.0.01:5300/", "http://127.0.0.1:5300/", true},
      {"http://127.0.0.010:5300/", "http://127.0.0.1:5300/", false},  // octal 010 is 8
      {"http://127.0.0.1x:5300/", "http://127.0.0.1:5300/", false},   // a name, not a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    const auto a = origin_of(c.a), b = origin_of(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.same);
  }
}

TEST(WebOrigin, OtherSchemesAndBrokenAuthoritiesAreOpaque) {
  for (const std::string text : {"file:///etc/passwd", "mailto:a@b.example", "about:blank", "data:text/plain,x",
                                 "javascript:alert(1)", "pelorin://app/"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(origin_of(text), std::nullopt);
  }
  EXPECT_EQ(origin_of("http://h:65535/")->port, 65535);
}

TEST(ParseWebUrl, ReadsAddressesAsABrowserLeavesThem) {
  struct Case {
    std::string text;
    std::string host, path, query, fragment;
  };
  const std::vector<Case> cases = {
      {"  http://h/a|b^c`{}[]\n", "h", "/a%7Cb%5Ec%60%7B%7D%5B%5D", "", ""},
      {"http://h/p?x=a|b&y=%zz#f#g", "h", "/p", "x=a%7Cb&y=%25zz", "f%23g"},
      {"http:\\\\h\\p\\q?a\\b", "h", "/p/q", "a%5Cb", ""},
      {"http://evil.example\\@127.0.0.1:5300/", "evil.example", "/@127.0.0.1:5300/", "", ""},
      {"ht\ttp://h/\r\npath", "h", "/path", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<boost::urls::url> u = parse_web_url(c.text);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->encoded_host(), c.host);
    EXPECT_EQ(u->encoded_path(), c.path);
    EXPECT_EQ(u->encoded_query(), c.query);
    EXPECT_EQ(u->encoded_fragment(), c.fragment);
  }
  for (const std::string text : {"", "relative/path", "/abs", "127.0.0.1:5300", "http://h h/", "http://[::1/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_web_url(text));
  }
}

TEST(ParseWebUrl, RefusesWhatNoBrowserAccepts) {
  for (const std::string text : {"http://127.0.0.1:5300:80/",
                                 "http://127.0.0.1:53a0/",
                                 "http://h:65536/",
                                 "http://h:-1/",
                                 "http:///",
                                 "http://:5300/",
                                 "http://user@:5300/",
                                 "http://127.0.0.256/",
                                 "http://256.0.0.1/",
                                 "http://1.2.3.4.5/",
                                 "http://0x100.0.0.1/",
                                 "http://08/",
                                 "http://0x7g.0.0.1/",
                                 "http://example.1/",
                                 "http://127..1/",
                                 "http://a%2Fb/",
                                 "http://a%00b/",
                                 "http://a%25b/",
                                 "http://a<b/",
                                 "http://[::1]x/",
                                 "https://4294967296/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_web_url(text));
  }
}

TEST(ParseWebUrl, ResolvesDotSegmentsAsABrowserDoes) {
  struct Case {
    std::string text, path;
  };
  const std::vector<Case> cases = {
      {"http://h", "/"},
      {"http://h/auth/space/./callback", "/auth/space/callback"},
      {"http://h/auth/space/x/../callback", "/auth/space/callback"},
      {"http://h/auth/space/%2e/callback", "/auth/space/callback"},
      {"http://h/auth/space/%2E/x/%2e%2E/callback", "/auth/space/callback"},
      {"http://h/auth/space/x/.%2e/callback?q", "/auth/space/callback"},
      {"http://h/auth/space/x/%2e./callback#f", "/auth/space/callback"},
      {"http://h/../../a", "/a"},
      {"http://h/a/b/..", "/a/"},
      {"http://h/a/.", "/a/"},
      {"http://h/a\\.\\b", "/a/b"},
      {"http://h/a/.../b", "/a/.../b"},
      {"http://h/a/%2e%2f/b", "/a/%2e%2f/b"},
      {"http://h/a/%2ex/b", "/a/%2ex/b"},
      {"http://h//a//./b", "//a//b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<boost::urls::url> u = parse_web_url(c.text);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->encoded_path(), c.path);
  }
}

TEST(FormPairs, ReadsTheQueryAsFormData) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_pairs("a=1&&b=&c&=d&e=x=y&"), (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}, {"", "d"}, {"e", "x=y"}}));
  EXPECT_EQ(form_pairs("q=a+b%20c%2B&redirect%5Furi=%68ttp"), (Pairs{{"q", "a b c+"}, {"redirect_uri", "http"}}));
  EXPECT_EQ(form_pairs("bad=%zz%4&x=%FF%C3%A9"), (Pairs{{"bad", "%zz%4"}, {"x", "\xEF\xBF\xBD\xC3\xA9"}}));
  EXPECT_EQ(form_pairs(""), Pairs{});
}

// ---------------------------------------------------------------- the guard

class Guard : public ::testing::Test {
 protected:
  enum class Verdict { Load, Browser, Refused, SignIn };

  Verdict judge(const std::string& endpoint, const std::string& target, bool by_user = true) {
    FakeShell shell;
    App app(shell);
    DashboardGuard guard = make_dashboard_guard(app, *parse_web_url(endpoint), endpoint);
    int sign_ins = 0;
    guard.start_sign_in = [&sign_ins] { ++sign_ins; };
    const bool allow = dashboard_navigation_guard(guard, target, by_user);
    const auto actions = shell.actions();
    if (allow) {
      EXPECT_TRUE(actions.empty());
      EXPECT_EQ(sign_ins, 0);
      return Verdict::Load;
    }
    if (sign_ins > 0) {
      EXPECT_EQ(sign_ins, 1);
      EXPECT_TRUE(actions.empty());
      return Verdict::SignIn;
    }
    if (actions.empty()) return Verdict::Refused;
    EXPECT_EQ(actions, std::vector<std::string>{"open_url " + target});  // the whole address, as it came
    return Verdict::Browser;
  }
};

TEST_F(Guard, DecidesEveryNavigation) {
  struct Case {
    std::string target;
    Verdict verdict;
  };
  const std::string cb = "http%3A%2F%2F127.0.0.1%3A5300%2Fauth%2Fspace%2Fcallback";
  const std::string account = "https://account.pelorin.example/authorize?client=d&redirect_uri=";
  const std::vector<Case> cases = {
      // the server's own pages
      {"http://127.0.0.1:5300/", Verdict::Load},
      {"http://127.0.0.1:5300/apps/list?x=1#top", Verdict::Load},
      {"HTTP://127.0.0.1:5300/upper", Verdict::Load},
      {"http://127.0.0.1:5300/search?q=a|b", Verdict::Load},
      {"http://127.0.0.1:5300/auth/launcher?code=abc", Verdict::Load},
      {"http://127.1:5300/", Verdict::Load},
      {"http://0x7f.0.0.1:5300/x", Verdict::Load},
      {"http://2130706433:5300/", Verdict::Load},
      // inline content
      {"about:blank", Verdict::Load},
      {"about:srcdoc", Verdict::Load},
      {"data:text/html,<b>hello</b>", Verdict::Load},
      {"blob:http://127.0.0.1:5300/0f1e", Verdict::Load},
      // the same server under another host form, port or scheme is another site
      {"http://localhost:5300/", Verdict::Browser},
      {"http://127.0.0.1:5301/", Verdict::Browser},
      {"http://127.0.0.1/", Verdict::Browser},
      {"https://127.0.0.1:5300/", Verdict::Browser},
      // lookalikes
      {"http://127.0.0.1.evil.example:5300/", Verdict::Browser},
      {"http://127.0.0.1:5300@evil.example/", Verdict::Browser},
      {"http://evil.example\\@127.0.0.1:5300/", Verdict::Browser},
      {"https://docs.pelorin.example/guide", Verdict::Browser},
      {"mailto:help@pelorin.example?subject=hi", Verdict::Browser},
      // nothing else leaves the dashboard
      {"file:///etc/passwd", Verdict::Refused},
      {"javascript:alert(1)", Verdict::Refused},
      {"ftp://127.0.0.1:5300/", Verdict::Refused},
      {"ws://127.0.0.1:5300/socket", Verdict::Refused},
      {"pelorin://app/index.html", Verdict::Refused},
      {"ipc://localhost/open_link", Verdict::Refused},
      {"tel:+123", Verdict::Refused},
      {"not an address", Verdict::Refused},
      {"http://127.0.0.1:5300:80/", Verdict::Refused},
      {"http://127.0.0.256:5300/", Verdict::Refused},
      {"https://docs.pelorin.example:443:1/", Verdict::Refused},
      {"", Verdict::Refused},
      // the dashboard asking for an account sign-in that returns to the server
      {account + cb + "&state=s", Verdict::SignIn},
      {account + "http://127.0.0.1:5300/auth/space/callback", Verdict::SignIn},
      {"https://a.example/?redirect_uri=https%3A%2F%2Fx.example&redirect_uri=" + cb, Verdict::SignIn},
      {"https://a.example/?redirect%5Furi=%68ttp%3A%2F%2F127.0.0.1%3A5300%2Fauth%2Fspace%2Fcallback", Verdict::SignIn},
      {"https://a.example/?redirect_uri=+" + cb, Verdict::SignIn},  // "+" is a space, trimmed by the parser
      {"https://a.example/?redirect_uri=HTTP%3A%2F%2F127.0.0.1%3A5300%2Fauth%2Fspace%2Fcallback#frag", Verdict::SignIn},
      {"mailto:x@y.example?redirect_uri=" + cb, Verdict::SignIn},
      // ... the callback written as a browser would still reach it
      {account + "http://127.0.0.1:5300/auth/space/./callback", Verdict::SignIn},
      {account + "http://127.0.0.1:5300/auth/space/x/../callback", Verdict::SignIn},
      {account + "http%3A%2F%2F127.0.0.1%3A5300%2Fauth%2Fspace%2F%252e%2Fcallback", Verdict::SignIn},
      {account + "http%3A%2F%2F127.1%3A5300%2Fauth%2Fspace%2Fcallback", Verdict::SignIn},
      {account + "http%3A%2F%2F0x7f.0.0.1%3A5300%2Fauth%2Fspace%2Fcallback", Verdict::SignIn},
      // ... but only for exactly the callback page of this server
      {account + cb + "%2F", Verdict::Browser},
      {account + cb + "%3F", Verdict::Browser},
      {account + cb + "%3Fa%3D1", Verdict::Browser},
      {account + "http%3A%2F%2F127.0.0.1%3A5301%2Fauth%2Fspace%2Fcallback", Verdict::Browser},
      {account + "http%3A%2F%2Flocalhost%3A5300%2Fauth%2Fspace%2Fcallback", Verdict::Browser},
      {account + "http%3A%2F%2F127.0.0.1%3A5300%2Fauth%2Fspace%2Fcallbacks", Verdict::Browser},
      {"https://a.example/?return_uri=" + cb, Verdict::Browser},
      {account + "http%3A%2F%2F127.0.0.1%3A5300%3A80%2Fauth%2Fspace%2Fcallback", Verdict::Browser},
      {account + "http%3A%2F%2F127.0.0.1%3A5300%2Fauth%2Fspace%2F%252e%252e%2Fcallback", Verdict::Browser},
      {account + "http%3A%2F%2F127.0.0.1%3A5300%2Fauth%2Fspace%2Fcallback%2F.", Verdict::Browser},
      {"file:///x?redirect_uri=" + cb + "x", Verdict::Refused},
  };
  for (const std::string endpoint : {"http://127.0.0.1:5300", "http://127.0.0.1:5300/"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(endpoint + " -> " + c.target);
      EXPECT_EQ(judge(endpoint, c.target), c.verdict);
    }
  }
}

// An embedded frame loading, a page moving on by itself: what no user
// started may load what the window may show, but never opens anything.
TEST_F(Guard, NavigationNoUserStartedNeverReachesTheOpener) {
  const std::string server = "http://127.0.0.1:5300";
  const struct {
    std::string target;
    Verdict verdict;
  } cases[] = {
      {"https://video.example/embed/1", Verdict::Refused},
      {"http://localhost:5300/", Verdict::Refused},
      {"mailto:help@pelorin.example", Verdict::Refused},
      {"http://127.0.0.1:5300/apps", Verdict::Load},
      {"about:srcdoc", Verdict::Load},
      {"https://a.example/?redirect_uri=http%3A%2F%2F127.0.0.1%3A5300%2Fauth%2Fspace%2Fcallback", Verdict::SignIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(judge(server, c.target, false), c.verdict);
  }
}

TEST_F(Guard, KeepsAnIPv6ServerOnItsOwnAddress) {
  EXPECT_EQ(judge("http://[::1]:5300", "http://[0:0::1]:5300/x"), Verdict::Load);
  EXPECT_EQ(judge("http://[::1]:5300", "http://127.0.0.1:5300/x"), Verdict::Browser);
  EXPECT_EQ(judge("http://[::1]:5300", "https://a.example/?redirect_uri=http://[::1]:5300/auth/space/callback"),
            Verdict::SignIn);
}

TEST_F(Guard, AnOpenerErrorIsIgnored) {
  FakeShell shell;
  shell.fail_with = "no browser";
  App app(shell);
  DashboardGuard guard = make_dashboard_guard(app, *parse_web_url("http://127.0.0.1:5300"), "http://127.0.0.1:5300");
  EXPECT_FALSE(dashboard_navigation_guard(guard, "https://pelorin.example/"));
}

}  // namespace
}  // namespace pelorin
