/*
 * Hands URIs to GIO's default-handler launch, turning paths into file URIs first. Revealing an
 * item asks over D-Bus, and any failure there falls back to opening the parent folder.
 */
#include "platform/gtk/opener.h"

#include <gio/gio.h>

#include "platform/gtk/gobject_ptr.h"

namespace pelorin {

namespace {

std::string file_uri(const std::filesystem::path& path) {
  const GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  const GCharPtr uri(g_file_get_uri(file.get()));
  return uri ? uri.get() : "";
}

}  // namespace

Status_ open_uri_with_default(const std::string& uri) {
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out()))
    return fail(message_of(error, "unknown error"));
  return {};
}

Status_ open_path_with_default(const std::filesystem::path& path) {
  // GFile would resolve a relative path against the process's current directory.
  if (!path.is_absolute()) return fail("not an absolute path: " + path.string());
  return open_uri_with_default(file_uri(path));
}

Status_ reveal_in_file_manager(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail("not an absolute path: " + path.string());
  if (const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)); bus) {
    const std::string uri = file_uri(path);
    // The "^as" format reads strings up to the null entry.
    const gchar* uris[] = {uri.c_str(), nullptr};
    // Blocks the calling thread for up to 5000 ms; an error or timeout leaves the reply null.
    const GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (reply) return {};
  }
  // No file manager to show the item: open its folder instead.
  return open_path_with_default(path.parent_path());
}

}  // namespace pelorin
