// The launcher opens its HTTP library on the first request, so that start-up
// does not pay for it. This file is a test program of its own: in a shared one
// an earlier test would already have opened the library.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/http_client.h"
#include "support/loopback_server.h"

namespace pelorin {
namespace {

bool library_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/libcurl.so.4") != std::string::npos) return true;
  return false;
}

TEST(HttpClientLoading, TheLibraryIsMappedOnlyOnceARequestIsMade) {
  test::LoopbackServer srv;
  srv.server().Get("/ping",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  srv.start();
  ASSERT_FALSE(library_mapped()) << "mapped before any request";

  Result<HttpResponse> r = http_request({.url = srv.base() + "/ping"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "pong");
  EXPECT_TRUE(library_mapped());
}

}  // namespace
}  // namespace pelorin
