#include "common/web_url.h"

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

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string_view trim_controls(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  return text;
}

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
  std::size_t at = scheme.size() + 1;

  if (special_scheme(scheme)) {
    const std::size_t query_or_fragment = cleaned.find_first_of("?#", at);
    for (std::size_t i = at; i < std::min(query_or_fragment, cleaned.size()); ++i)
      if (cleaned[i] == '\\') cleaned[i] = '/';
  }
  if (cleaned.compare(at, 2, "//") == 0) {
    at = cleaned.find_first_of("/?#", at + 2);
    if (at == std::string::npos) at = cleaned.size();
  }

  std::string prepared = cleaned.substr(0, at);
  bool in_fragment = false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = at; i < cleaned.size(); ++i) {
    const char c = cleaned[i];
    const bool keep = plain_after_authority(c) ||
                      (c == '%' && i + 2 < cleaned.size() && is_hex(cleaned[i + 1]) && is_hex(cleaned[i + 2])) ||
                      (c == '#' && !in_fragment);
    if (c == '#') in_fragment = true;
    if (keep) {
      prepared.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      prepared.push_back('%');
      prepared.push_back(kHex[b >> 4]);
      prepared.push_back(kHex[b & 0x0f]);
    }
  }

  auto parsed = boost::urls::parse_uri(prepared);
  if (!parsed) return fail(parsed.error().message());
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
      origin.host = url.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name: {
      origin.host_kind = WebOrigin::HostKind::Name;
      origin.host = percent_decode(url.encoded_host(), false);
      for (char& c : origin.host) c = lower(c);
      if (origin.host.empty()) return std::nullopt;
      break;
    }
    default:
      return std::nullopt;
  }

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

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(lossy_utf8(percent_decode(name, true)), lossy_utf8(percent_decode(value, true)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace pelorin
