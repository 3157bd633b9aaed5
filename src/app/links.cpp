#include "app/links.h"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "identity.h"
#include "instance/deployment.h"
#include "instance/home.h"
#include "telemetry/telemetry.h"

namespace pelorin {

namespace {

namespace urls = boost::urls;

// An origin from a build setting: "https://" and the host of an https address
// without user information or port. A setting that is not one is skipped,
// so that a broken build setting allows nothing rather than anything.
std::optional<std::string> origin_of(std::string_view setting) {
  auto parsed = urls::parse_uri(setting);
  if (!parsed || parsed->scheme() != "https" || !parsed->has_authority() || parsed->has_userinfo() ||
      parsed->has_port() || parsed->encoded_host().empty())
    return std::nullopt;
  return "https://" + std::string(parsed->encoded_host());
}

// The maker's site, documentation, marketplace (which is also the account
// service) and hosted offering, in that order.
const std::vector<std::string>& allowed_origins() {
  static const std::vector<std::string> origins = [] {
    std::vector<std::string> out;
    for (const char* setting :
         {identity::kSiteOrigin, identity::kDocsOrigin, identity::kMarketOrigin, identity::kCloudUrl})
      if (auto origin = origin_of(setting)) out.push_back(std::move(*origin));
    return out;
  }();
  return origins;
}

std::string source_or_panel(const std::optional<std::string>& source) { return source ? *source : "panel"; }

void record_click(Shell& shell, const std::string& operation, const std::optional<std::string>& source) {
  track_event(
      shell, TelemetryEvent{.operation = operation, .outcome = "ok"}.insert_feature("source", source_or_panel(source)));
}

}  // namespace

bool link_allowed(std::string_view url) {
  // Compared byte for byte, without parsing: the "/" or "?" right after the
  // origin ends its host, so whatever follows stays on that origin.
  for (const std::string& origin : allowed_origins()) {
    if (!url.starts_with(origin)) continue;
    const std::string_view rest = url.substr(origin.size());
    if (rest.empty() || rest.starts_with('/') || rest.starts_with('?')) return true;
  }
  return false;
}

std::string cloud_page_url() {
  auto parsed = urls::parse_uri(identity::kCloudUrl);
  if (!parsed) return identity::kCloudUrl;
  urls::url page(*parsed);
  // Setting "/" directly over an empty path gives "/./"; this gives "/".
  page.set_encoded_path("");
  page.set_path_absolute(true);
  page.remove_fragment();
  page.remove_query();
  auto params = page.params();
  params.append({"utm_source", "pelorin_desktop"});
  params.append({"utm_medium", "app"});
  params.append({"utm_campaign", "desktop_beta"});
  return std::string(page.buffer());
}

Status_ open_link(Shell& shell, const std::string& url) {
  if (!link_allowed(url)) return fail("link not allowed");
  return shell.open_url(url);
}

Status_ open_cloud(Shell& shell, const std::optional<std::string>& source) {
  // The click counts even when the browser then fails to open.
  record_click(shell, "cloud_cta_click", source);
  return shell.open_url(cloud_page_url());
}

Status_ open_folder(Shell& shell, const std::string& kind) {
  const auto dir = desktop_instance_dir();
  std::filesystem::path target = dir;
  if (kind == "logs")
    target = dir / "logs";
  else if (kind == "data")
    target = dir / "data";
  return shell.open_path(std::filesystem::path(path_text(target)));
}

Status_ open_config_file(Shell& shell) {
  const auto path = config_yaml_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("config.yaml does not exist yet; start Pelorin once first");
  if (shell.open_path(std::filesystem::path(path_text(path)))) return {};
  // Opening failed: show the file in the file manager instead.
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(ec.message());
  return shell.reveal_path(canonical);
}

Status_ open_in_browser(Shell& shell, const std::optional<std::string>& source) {
  auto endpoint = installed_endpoint();
  if (!endpoint) return fail(endpoint.error());
  // The address comes from a file on disk: only a web address goes to the
  // system opener, never a file or a program's scheme.
  auto parsed = urls::parse_uri(*endpoint);
  if (!parsed || (parsed->scheme_id() != urls::scheme::http && parsed->scheme_id() != urls::scheme::https))
    return fail("the server's address is not a web address: " + *endpoint);
  record_click(shell, "open_browser", source);
  return shell.open_url(*endpoint);
}

}  // namespace pelorin
