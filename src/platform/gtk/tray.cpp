/*
 * Puts icons in the desktop's status area and turns clicks on their menu items into calls of one
 * callback. create() registers an indicator under an id, and set_menu() swaps the menu of one
 * already registered. Both have build_menu() make a whole new GTK menu from the entries, so a menu
 * is replaced and not edited in place.
 */
#include "platform/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace pelorin {

namespace {

// What one menu item's click handler needs. The shared pointer keeps the callback alive for as
// long as the item's handler exists, even if the TrayIcons object goes first.
struct ItemData {
  std::shared_ptr<TrayIcons::OnItem> on_item;
  std::string id;
};

GtkWidget* build_menu(const std::vector<MenuEntry>& entries, const std::shared_ptr<TrayIcons::OnItem>& on_item) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : entries) {
    GtkWidget* item;
    if (entry.separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
      // GTK runs the last lambda when the handler is disconnected, as when its item is destroyed;
      // that is what frees the ItemData.
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* d = static_cast<ItemData*>(data);
            (*d->on_item)(d->id);
          }),
          new ItemData{on_item, entry.id}, [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
          GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // GTK 3 widgets start hidden, so an item left unshown would be missing from the menu.
    gtk_widget_show(item);
  }
  return menu;
}

}  // namespace

TrayIcons::TrayIcons(std::filesystem::path icon_png, std::string app_id, OnItem on_item)
    : icon_png_(std::move(icon_png)),
      app_id_(std::move(app_id)),
      on_item_(std::make_shared<OnItem>(std::move(on_item))) {}

TrayIcons::~TrayIcons() = default;

Status_ TrayIcons::create(const std::string& id, const std::string& tooltip, const std::vector<MenuEntry>& menu) {
  if (icons_.contains(id)) return fail("a tray icon with id `" + id + "` already exists");
  // The icon is named by its absolute path: status areas load such names as
  // files. (An icon theme path would make the library scan the theme's
  // search path, which reads past the end of that list.)
  const std::string indicator_id = icons_.empty() ? app_id_ : app_id_ + "-" + id;
  // With app id `app`, the first icon is `app` and a later one with id `x` is `app-x`.
  GObjectPtr<AppIndicator> indicator(
      app_indicator_new(indicator_id.c_str(), icon_png_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!indicator) return fail("cannot create the tray icon");
  app_indicator_set_title(indicator.get(), tooltip.c_str());
  app_indicator_set_menu(indicator.get(), GTK_MENU(build_menu(menu, on_item_)));
  app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  icons_[id] = std::move(indicator);
  return {};
}

Status_ TrayIcons::set_menu(const std::string& id, const std::vector<MenuEntry>& menu) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return fail("tray icon not found: " + id);
  app_indicator_set_menu(it->second.get(), GTK_MENU(build_menu(menu, on_item_)));
  return {};
}

}  // namespace pelorin
