#pragma once
// What the shell and the page extension say to each other: the panel's
// origin, the extension's folder beside the launcher, the message a page
// sends when it takes event batches as messages, and the batch message (the
// JSON text of a list of names and payloads, as a byte string with its
// terminating NUL), and the command message by which the panel's page calls
// the shell without a request: a command name and its JSON arguments ("(ss)"),
// answered with whether it succeeded and the answer's JSON text or the error
// text ("(bs)"), and the message by which the extension tells the shell, as
// each batch reaches the page, that the next may come (no parameters). A process is told as it starts, as its
// extension's initialization data, whether it shows the panel (a boolean).
#include <string_view>

namespace pelorin::page_extension {

inline constexpr const char* kPanelOrigin = "pelorin://app";

// Whether an address is one of the panel's own pages.
constexpr bool is_panel_page(std::string_view uri) {
  const std::string_view origin = kPanelOrigin;
  return uri.starts_with(origin) && uri.substr(origin.size()).starts_with('/');
}

inline constexpr const char* kDir = "web-extensions";
inline constexpr const char* kReady = "pelorin-page-events";
inline constexpr const char* kBatch = "pelorin-batch";
inline constexpr const char* kCommand = "pelorin-command";
inline constexpr const char* kBatchTaken = "pelorin-batch-taken";

}  // namespace pelorin::page_extension
