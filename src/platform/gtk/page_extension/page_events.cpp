// Loaded by the web engine into each of the launcher's web processes: hands
// the shell's event batches to the panel's page (batch_channel.h), and gives
// the panel's page window.__pelorinInvoke, which carries a command to the
// shell as a message (page_commands.h). In the panel's process it also
// paces the engine for a page that mostly sits still (warm_up.h,
// heap_pace.h, page_collection.h).
#include <webkit2/webkit-web-extension.h>

#include "batch_channel.h"
#include "heap_pace.h"
#include "messages.h"
#include "page_collection.h"
#include "page_commands.h"
#include "warm_up.h"

namespace {

using namespace pelorin::page_extension;

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_channel_message), nullptr);
  // Tells the shell that this page takes batches from the extension.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kReady, nullptr), nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  auto* shows = const_cast<GVariant*>(data);
  if (shows && g_variant_is_of_type(shows, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(shows)) {
    warm_up_longer();
    pace_heap_scavenger("page extension");
    look_up_collector();
  }
  // Only now: taking the script world starts the engine, which fixes its
  // options.
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
}
