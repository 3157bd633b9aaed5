#pragma once
// The panel's page's calls to the shell: window.__pelorinInvoke(name,
// argumentsJson, done) carries a command to the shell as a message, its
// first status asked for ahead of its script (first_answer.h).
#include <webkit2/webkit-web-extension.h>

namespace pelorin::page_extension {

// The default script world's "window-object-cleared" handler: gives the
// panel's page the call and asks for its first status.
void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer);

}  // namespace pelorin::page_extension
