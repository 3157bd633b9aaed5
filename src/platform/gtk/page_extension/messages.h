#pragma once
// What the shell and the page extension say to each other: the panel's
// origin, the extension's folder beside the launcher, and their messages
// (below). A process is told as it starts, as its extension's initialization
// data, whether it shows the panel (a boolean).
#include <string_view>

namespace pelorin::page_extension {

inline constexpr const char* kPanelOrigin = "pelorin://app";

// Whether an address is one of the panel's own pages.
constexpr bool is_panel_page(std::string_view uri) {
  const std::string_view origin = kPanelOrigin;
  return uri.starts_with(origin) && uri.substr(origin.size()).starts_with('/');
}

inline constexpr const char* kDir = "web-extensions";
// Page to shell, no parameters: this page takes event batches from the
// extension.
inline constexpr const char* kReady = "pelorin-page-events";
// Shell to page, no parameters and one file descriptor: the page's end of a
// socket on which the batches come from now on (frames.h).
inline constexpr const char* kChannel = "pelorin-batch-channel";
// Page to shell, no parameters: a batch has reached the page, the next may come.
inline constexpr const char* kBatchTaken = "pelorin-batch-taken";
// Page to shell: a command's name and its JSON arguments ("(ss)"), answered
// with whether it succeeded and the answer's JSON text or the error text
// ("(bs)"); the panel's page calls the shell this way without a request.
inline constexpr const char* kCommand = "pelorin-command";

}  // namespace pelorin::page_extension
