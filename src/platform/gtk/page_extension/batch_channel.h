#pragma once
// The panel's page's end of the shell's batch channel. Batches come on a
// socket of their own (frames.h), whose end the shell hands over in a
// message: the engine's messages would copy each batch several times over
// between the two processes. Each is the JSON text of a list of names and
// payloads, which the engine's JSON reader turns into the list that the
// page's window.__pelorinBatch takes: a batch is thus never script source,
// which the page's engine would keep until its next collection.
#include <webkit2/webkit-web-extension.h>

namespace pelorin::page_extension {

// A page's "user-message-received" handler: takes the channel the shell
// hands over (kChannel) and leaves every other message alone.
gboolean on_channel_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer);

}  // namespace pelorin::page_extension
