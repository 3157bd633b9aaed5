// The links the panel asks the launcher to open in the browser.
#include <boost/url/parse.hpp>
#include <cstdint>
#include <string>

#include "app/links.h"
#include "check.h"
#include "identity.h"

namespace {

std::string host_of(std::string_view setting) {
  auto parsed = boost::urls::parse_uri(setting);
  return parsed ? std::string(parsed->encoded_host()) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const bool allowed = pelorin::link_allowed(url);
  if (!allowed) return 0;
  // Only https, and whatever follows an allowed link's "/" stays allowed.
  FUZZ_CHECK(url.starts_with("https://"));
  FUZZ_CHECK(pelorin::link_allowed(url + "/x"));
  FUZZ_CHECK(pelorin::link_allowed(url + "?x"));
  // An allowed link that a URL parser reads leads to one of the four hosts.
  if (auto parsed = boost::urls::parse_uri(url)) {
    const std::string host(parsed->encoded_host());
    FUZZ_CHECK(host == host_of(pelorin::identity::kSiteOrigin) || host == host_of(pelorin::identity::kDocsOrigin) ||
               host == host_of(pelorin::identity::kMarketOrigin) || host == host_of(pelorin::identity::kCloudUrl));
    FUZZ_CHECK(!parsed->has_userinfo() && !parsed->has_port());
  }
  return 0;
}
