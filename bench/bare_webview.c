/* The baseline of the start-up benchmark: a bare WebKitGTK window showing a
 * static page, with nothing else. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title>"
    "<style>body{margin:0;padding:16px;font-family:sans-serif;background:#eef2ff;color:#1e1b4b}</style>"
    "</head><body><h1>Bare web view</h1><p>A static page.</p></body></html>";

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "Bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 460, 640);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
