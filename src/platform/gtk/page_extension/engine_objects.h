#pragma once
// Small helpers over the web engine's objects for the page extension.
#include <webkit2/webkit-web-extension.h>

namespace pelorin::page_extension {

// The page's main frame. The engine marks the call deprecated, with nothing
// in its place yet for an extension.
inline WebKitFrame* main_frame(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace pelorin::page_extension
