/* A stand-in file manager on the session bus: owns
 * org.freedesktop.FileManager1 and appends the URIs of every ShowItems call,
 * one a line, to the file named on its command line. Ends on SIGTERM. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>

static const char* kInterface =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

/* Points into argv rather than a copy. main sets it before it asks for the bus name, so on_call
   can rely on it. */
static const char* log_path;

static void on_call(GDBusConnection* c, const char* sender, const char* path, const char* iface, const char* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  (void)c, (void)sender, (void)path, (void)iface, (void)data;
  if (g_strcmp0(method, "ShowItems") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  GVariantIter* uris;
  const char* startup;
  /* The "as" part allocates an iterator that must be freed below; the "&" leaves the startup
     string owned by params, so it is not freed. */
  g_variant_get(params, "(as&s)", &uris, &startup);
  /* Opened and closed within the call, so the lines are flushed before the reply goes out. If the
     open fails, the URIs are dropped and the caller still gets a normal reply. */
  FILE* f = fopen(log_path, "a");
  const char* uri;
  while (g_variant_iter_next(uris, "&s", &uri))
    if (f) fprintf(f, "%s\n", uri);
  if (f) fclose(f);
  g_variant_iter_free(uris);
  g_dbus_method_invocation_return_value(invocation, NULL);
}

/* Runs once the bus connection exists but before the name is requested, so the object is in place
   when clients first see the name. */
static void on_bus(GDBusConnection* connection, const char* name, gpointer data) {
  (void)name, (void)data;
  static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, NULL);
  g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, NULL,
                                    NULL, NULL);
  g_dbus_node_info_unref(info);
}

static gboolean quit(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: desktop-fake-file-manager <log file>\n", stderr);
    return 2;
  }
  log_path = argv[1];
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, NULL, NULL,
                 NULL, NULL);
  /* Turns SIGTERM into a main loop event, so a ShowItems call being handled finishes before the
     loop quits. */
  g_unix_signal_add(SIGTERM, quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
