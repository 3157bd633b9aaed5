/*
 * Brings web addresses into the form a browser would give them before a strict URL parser sees
 * them, and derives origins and form fields. parse_web_url trims and cleans the text, finds the
 * scheme, rebuilds the authority of http, https, ws, wss and ftp addresses through
 * browser_authority, escapes what may not stand in the rest, resolves dot segments and only then
 * hands the result to Boost.URL. web_origin reduces a parsed address to scheme, host and port,
 * with the scheme's default port filled in. form_pairs works on a query string alone.
 */
#include "common/web_url.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "common/text.h"

namespace pelorin {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// Allowed as they are in a path, query or fragment (besides "%" and "#").
bool plain_after_authority(char c) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/?";
  return is_alpha(c) || is_digit(c) || kMarks.find(c) != std::string_view::npos;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// file is a special scheme but has no port here, which is why web_origin gives no origin for it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string_view trim_controls(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
  // trimmed as controls.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  return text;
}

// A "%" without two hexadecimal digits after it is copied as it is. The result may hold arbitrary
// bytes, not only valid UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The schemes whose addresses have a host that browsers parse their own
// way (number forms of IPv4, any number of slashes before the host).
bool hosted_scheme(std::string_view scheme) { return special_scheme(scheme) && scheme != "file"; }

// One part of a dotted IPv4 host: decimal, octal with a leading "0", or
// hexadecimal after "0x". None when the part is not such a number; values
// beyond 32 bits are clamped, as every such value fails the range check.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit = 0;
    if (is_digit(c))
      digit = static_cast<unsigned>(c - '0');
    else if (radix == 16 && is_hex(c))
      digit = static_cast<unsigned>(hex_value(c));
    else
      return std::nullopt;
    if (digit >= radix) return std::nullopt;
    // The clamp at 2^33 keeps long digit runs from overflowing 64 bits while staying above 2^32,
    // the largest limit parse_ipv4 tests.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// Gives at least one part, possibly empty, so callers may use back(): "a." gives "a" and an empty
// part.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A host whose last label is a number is an IPv4 address for a browser,
// whatever else it holds ("127.1", "0x7f.0.0.1", "2130706433").
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> labels = split(host, '.');
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  // A label of digits counts even when it is no valid number: "a.08" is treated as IPv4, so
  // parse_ipv4 refuses it instead of it passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// The dotted form of an IPv4 host written in any of the number forms.
Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("an IPv4 address has at most four parts");
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const std::optional<std::uint64_t> n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last part fills all the bytes the others leave: in "127.1" it must be below 2^24, and the
  // address is 127 * 2^24 + 1, written 127.0.0.1. With one to four parts the shift stays between 8
  // and 32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Bytes a browser never accepts in a host name once its escapes are decoded.
bool forbidden_in_domain(unsigned char c) {
  // "%" is listed, so a host escaped twice fails: "%2541" decodes to "%41" and is refused. Bytes
  // from 0x80 up pass and are escaped again later.
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c < 0x20 || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether a valid percent escape ("%" and two hexadecimal digits) begins at i.
bool escape_at(std::string_view text, std::size_t i) {
  return text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
}

void append_escaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0f]);
}

// Only the "%" of a valid escape needs escape_at; its two digits pass in their own turns because
// both `keep` functions used here accept letters and digits. "a%20 b" becomes "a%20%20b".
std::string percent_encode_except(std::string_view text, bool (*keep)(char)) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (keep(text[i]) || escape_at(text, i))
      out.push_back(text[i]);
    else
      append_escaped(out, text[i]);
  }
  return out;
}

bool plain_in_userinfo(char c) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:";
  return is_alpha(c) || is_digit(c) || kMarks.find(c) != std::string_view::npos;
}

bool plain_in_name(char c) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
  return is_alpha(c) || is_digit(c) || kMarks.find(c) != std::string_view::npos;
}

// The authority of an http, https, ws, wss or ftp address in the form a
// browser gives it: user information kept (up to the last "@"), the host
// decoded, in lower case and as an IPv4 address when it ends in a number,
// the port as a plain decimal number. Invalid hosts and ports fail.
Result<std::string> browser_authority(std::string_view authority) {
  std::string out;
  // The last "@" ends the user information; earlier ones are escaped, so "a@b@host" becomes
  // "a%40b@host".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out = percent_encode_except(authority.substr(0, at), plain_in_userinfo) + "@";
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 address");
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return fail("invalid port");
    if (!rest.empty()) port = rest.substr(1);
    out += host;  // the URL parser checks and reads the address itself
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    // Decoding comes before the checks, so that escaped forbidden characters, capitals and digits
    // are seen as what they stand for.
    std::string name = percent_decode(host, false);
    if (name.empty()) return fail("empty host");
    for (char& c : name) {
      if (forbidden_in_domain(static_cast<unsigned char>(c))) return fail("forbidden code point in host");
      c = lower(c);
    }
    if (ends_in_number(name)) {
      Result<std::string> address = parse_ipv4(name);
      if (!address) return fail(address.error());
      out += *address;
    } else {
      out += percent_encode_except(name, plain_in_name);
    }
  }
  // An empty port, as in "host:", is dropped; leading zeros go too, so "0080" becomes "80". The
  // range check inside the loop stops before the value can overflow.
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), is_digit)) return fail("invalid port");
    unsigned long value = 0;
    for (const char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return fail("port out of range");
    }
    out += ":" + std::to_string(value);
  }
  return out;
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || (segment.size() == 3 && segment[0] == '%' && segment[1] == '2' && lower(segment[2]) == 'e');
}

// Matches the four spellings "..", ".%2e", "%2e." and "%2e%2e", with the "e" in either case. The
// size check guards substr(first), which throws beyond the end.
bool is_double_dot(std::string_view segment) {
  if (segment.size() < 2 || segment.size() > 6) return false;
  const std::size_t first = segment.starts_with('.') ? 1 : 3;
  return (first == 1 || is_single_dot(segment.substr(0, 3))) && segment.size() > first &&
         is_single_dot(segment.substr(first));
}

// The path with its "." and ".." segments (also written "%2e") resolved, as
// a browser resolves them; always begins with "/".
std::string resolve_dot_segments(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::vector<std::string_view> segments = split(path, '/');
  std::vector<std::string_view> kept;
  // "/a/b/../c" gives "/a/c"; a ".." with nothing left to remove is ignored. A dot segment in last
  // place leaves an empty segment, so "/a/b/.." gives "/a/" with its slash.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (is_double_dot(segments[i])) {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (is_single_dot(segments[i])) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segments[i]);
    }
  }
  std::string out;
  for (const std::string_view segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string url_scheme(std::string_view text) {
  text = trim_controls(text);
  if (text.empty() || !is_alpha(text.front())) return {};
  std::string scheme;
  for (const char c : text) {
    if (c == ':') return scheme;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
    scheme.push_back(lower(c));
  }
  return {};
}

Result<boost::urls::url> parse_web_url(std::string_view text) {
  text = trim_controls(text);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (const char c : text)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);

  const std::string scheme = url_scheme(cleaned);
  if (scheme.empty()) return fail("not an absolute address");
  // The text was trimmed before cleaning, so `cleaned` begins with the scheme itself and `at`
  // lands just after its colon.
  std::size_t at = scheme.size() + 1;

  if (special_scheme(scheme)) {
    // Backslashes count as slashes only before the query or fragment; after that they are escaped
    // as data.
    const std::size_t query_or_fragment = cleaned.find_first_of("?#", at);
    for (std::size_t i = at; i < std::min(query_or_fragment, cleaned.size()); ++i)
      if (cleaned[i] == '\\') cleaned[i] = '/';
  }

  std::string prepared;
  if (hosted_scheme(scheme)) {
    // Any number of slashes may stand before the host.
    while (at < cleaned.size() && cleaned[at] == '/') ++at;
    std::size_t end = cleaned.find_first_of("/?#", at);
    if (end == std::string::npos) end = cleaned.size();
    Result<std::string> authority = browser_authority(std::string_view(cleaned).substr(at, end - at));
    if (!authority) return fail(authority.error());
    prepared = scheme + "://" + *authority;
    at = end;
  } else {
    // For file and schemes that are not special an authority, if present, is copied unchanged and
    // left for the parser to judge.
    if (cleaned.compare(at, 2, "//") == 0) {
      at = cleaned.find_first_of("/?#", at + 2);
      if (at == std::string::npos) at = cleaned.size();
    }
    prepared = cleaned.substr(0, at);
  }

  const std::size_t path_start = prepared.size();
  bool in_fragment = false;
  for (std::size_t i = at; i < cleaned.size(); ++i) {
    const char c = cleaned[i];
    // Everything else is escaped, including a stray "%" and each "#" after the first: "/a
    // b%zz#x#y" becomes "/a%20b%25zz#x%23y". The flag is set only after this test, or the first
    // "#" would be escaped as well.
    const bool keep = plain_after_authority(c) || escape_at(cleaned, i) || (c == '#' && !in_fragment);
    if (c == '#') in_fragment = true;
    if (keep)
      prepared.push_back(c);
    else
      append_escaped(prepared, c);
  }
  if (hosted_scheme(scheme)) {
    // The path is cut out without its query or fragment, whose dots must stay. An empty path
    // becomes "/", so "?q=1" right after the host turns into "/?q=1".
    std::size_t path_end = prepared.find_first_of("?#", path_start);
    if (path_end == std::string::npos) path_end = prepared.size();
    prepared.replace(path_start, path_end - path_start,
                     resolve_dot_segments(std::string_view(prepared).substr(path_start, path_end - path_start)));
  }

  auto parsed = boost::urls::parse_uri(prepared);
  if (!parsed) return fail(parsed.error().message());
  // The parse result only views `prepared`; building a url copies the text, so the answer outlives
  // this function.
  return boost::urls::url(*parsed);
}

std::optional<WebOrigin> web_origin(const boost::urls::url_view_base& url) {
  WebOrigin origin;
  origin.scheme = std::string(url.scheme());
  for (char& c : origin.scheme) c = lower(c);
  const std::optional<std::uint16_t> fallback_port = default_port(origin.scheme);
  if (!fallback_port || !url.has_authority()) return std::nullopt;

  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      origin.host_kind = WebOrigin::HostKind::IPv4;
      origin.host = url.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      origin.host_kind = WebOrigin::HostKind::IPv6;
      // Taking the text from the parsed address gives different spellings one form, such as "::1"
      // for "0:0:0:0:0:0:0:1".
      origin.host = url.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name: {
      origin.host_kind = WebOrigin::HostKind::Name;
      origin.host = percent_decode(url.encoded_host(), false);
      // Lowered after decoding, since an escape may stand for a capital: "%41" is "A".
      for (char& c : origin.host) c = lower(c);
      if (origin.host.empty()) return std::nullopt;
      break;
    }
    default:
      return std::nullopt;
  }

  // A missing or empty port counts as the scheme's default, so an https origin without one has
  // 443.
  origin.port = *fallback_port;
  if (url.has_port() && !url.port().empty()) {
    const std::string_view digits = url.port();
    unsigned long value = 0;
    for (const char c : digits) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    origin.port = static_cast<std::uint16_t>(value);
  }
  return origin;
}

// Splits at "&" and at the first "=" before decoding, so an escaped "&" stays part of its value:
// "a=1&&b=x%26y+z&c" gives a with "1", b with "x&y z" and c with an empty value. Empty pieces are
// skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      // Escapes can decode to bytes that are not UTF-8, so the repair has to follow the decoding.
      pairs.emplace_back(lossy_utf8(percent_decode(name, true)), lossy_utf8(percent_decode(value, true)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace pelorin
