/* The baseline of the start-up and idle benchmarks: a bare WebKitGTK window
 * with the launcher's own WebKit settings (a website data manager below the
 * data directory, the document-viewer cache model, no hardware
 * acceleration), the same window size, showing a static page. Closing the
 * window hides it, as the launcher's does.
 *
 * usage: bare-webview <window title> <page URL> */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gboolean hide_on_close(GtkWidget* window, GdkEvent* event, gpointer data) {
  (void)event;
  (void)data;
  gtk_widget_hide(window);
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3) {
    g_printerr("usage: bare-webview <window title> <page URL>\n");
    return 2;
  }
  char* data = g_build_filename(g_get_user_data_dir(), "bare-webview", "webview", NULL);
  char* cache = g_build_filename(g_get_user_data_dir(), "bare-webview", "webview-cache", NULL);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, NULL);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 460, 640);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, NULL));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_close), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[2]);
  gtk_widget_show_all(window);
  gtk_main();
  g_free(data);
  g_free(cache);
  return 0;
}
