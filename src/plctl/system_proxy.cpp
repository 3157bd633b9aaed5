/*
 * Asks `scutil --proxy` for the system's proxy settings and turns them into proxy URLs and a list
 * of exceptions. One pass over the lines gathers everything, and the URLs are built only
 * afterwards, so an Enable line may come before or after its host and port.
 */
#include "plctl/system_proxy.h"

#include <fmt/format.h>

#include "common/text.h"
#include "platform/process.h"

namespace pelorin {

namespace {
// The spaces matter: a value with colons of its own, such as "::1", stays whole.
constexpr std::string_view kSeparator = " : ";
}

// The kind "SOCKS" looks up SOCKSEnable, SOCKSProxy and SOCKSPort; unless the first is exactly "1"
// and the others exist, there is no URL.
std::optional<std::string> proxy_url_for(const ProxyKeys& keys, std::string_view kind, std::string_view scheme) {
  const auto enabled = keys.find(fmt::format("{}Enable", kind));
  if (enabled == keys.end() || enabled->second != "1") return std::nullopt;
  const auto host = keys.find(fmt::format("{}Proxy", kind));
  const auto port = keys.find(fmt::format("{}Port", kind));
  if (host == keys.end() || port == keys.end()) return std::nullopt;
  return fmt::format("{}://{}:{}", scheme, host->second, port->second);
}

SystemProxy parse_proxy_output(std::string_view output) {
  const std::string text = lossy_utf8(output);
  ProxyKeys keys;
  SystemProxy proxy;
  bool in_exceptions = false;

  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    line = trim_white_space(line);  // also drops a carriage return before the line feed

    // Entries look like "0 : *.local": the index is dropped and "*.local" kept. They must not
    // reach `keys`, hence the `continue`.
    if (in_exceptions) {
      if (line.starts_with("}")) {
        in_exceptions = false;
      } else if (const auto at = line.find(kSeparator); at != std::string_view::npos) {
        proxy.exceptions.emplace_back(trim_white_space(line.substr(at + kSeparator.size())));
      }
      continue;
    }
    // Tested before the separator, because this opening line can contain " : " too and would be
    // stored as an ordinary key.
    if (line.starts_with("ExceptionsList") && line.ends_with("{")) {
      in_exceptions = true;
    } else if (const auto at = line.find(kSeparator); at != std::string_view::npos) {
      // A later line with the same key replaces the earlier value, at any depth.
      keys.insert_or_assign(std::string(trim_white_space(line.substr(0, at))),
                            std::string(trim_white_space(line.substr(at + kSeparator.size()))));
    }
  }

  proxy.http = proxy_url_for(keys, "HTTP", "http");
  // The HTTPS proxy is itself reached over plain HTTP.
  proxy.https = proxy_url_for(keys, "HTTPS", "http");
  // The "h" in socks5h leaves host name lookup to the proxy.
  proxy.socks = proxy_url_for(keys, "SOCKS", "socks5h");
  return proxy;
}

SystemProxy detect_system_proxy() {
  ProcessSpec spec;
  spec.program = "scutil";
  spec.args = {"--proxy"};
  const auto answer = answer_of(std::move(spec));
  // No answer looks the same to the caller as a system without proxies.
  if (!answer) return {};
  return parse_proxy_output(*answer);
}

}  // namespace pelorin
