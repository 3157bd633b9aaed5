#pragma once
// The system's proxy configuration as `scutil --proxy` reports it.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

struct SystemProxy {
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::optional<std::string> socks;
  std::vector<std::string> exceptions;  // as listed: empty entries and repeats stay
  bool operator==(const SystemProxy&) const = default;
};

using ProxyKeys = std::map<std::string, std::string, std::less<>>;

// Runs `scutil --proxy` (found through PATH) and reads its output. Never
// fails: when it cannot be run, or does not answer within the bounds of
// kAnswerLimits, there is no proxy and no exception.
SystemProxy detect_system_proxy();

// Reads the output of `scutil --proxy`.
SystemProxy parse_proxy_output(std::string_view output);

// "{scheme}://{host}:{port}" when "{kind}Enable" is "1" and both "{kind}Proxy"
// and "{kind}Port" are given; nothing is checked or escaped.
std::optional<std::string> proxy_url_for(const ProxyKeys& keys, std::string_view kind, std::string_view scheme);

}  // namespace pelorin
