#pragma once
// Web addresses as a browser treats them: parsing that tolerates what a
// browser leaves unencoded, origins (scheme, host, port) and the query read
// as form data.
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace pelorin {

// The scheme in lower case, or empty when the text does not begin with one.
std::string url_scheme(std::string_view text);

// Parses an absolute address. Surrounding spaces and control characters and
// every tab and line break go; in http, https, ws, wss, ftp and file
// addresses a "\" before the query counts as "/", as browsers read it; bytes
// that a browser leaves as they are after the authority (such as "|", "^" or
// a bare "%") are percent-encoded first. The authority itself must be valid
// as it stands. The error is the parser's text.
Result<boost::urls::url> parse_web_url(std::string_view text);

// The tuple origin of an http, https, ws, wss or ftp address: the scheme in
// lower case, the host in its parsed form (names decoded and in lower case,
// IP addresses in their canonical form, a name never equal to an address)
// and the explicit port or the scheme's default.
struct WebOrigin {
  enum class HostKind { Name, IPv4, IPv6 };
  std::string scheme;
  HostKind host_kind = HostKind::Name;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const WebOrigin&) const = default;
};

// None for an opaque origin: other schemes, no host, or a port that is out
// of range.
std::optional<WebOrigin> web_origin(const boost::urls::url_view_base& url);

// The query read as form data: pieces split at "&", empty ones skipped, each
// split at its first "=" (none: empty value), "+" as a space, percent escapes
// decoded (a malformed one stays as it is), invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace pelorin
