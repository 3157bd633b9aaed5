#pragma once
// Tray icons on the desktop's status notifier area (AppIndicator), each
// registered under an id, with a menu built from MenuEntry lists.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/shell.h"

typedef struct _AppIndicator AppIndicator;

namespace pelorin {

class TrayIcons {
 public:
  using OnItem = std::function<void(const std::string& item_id)>;

  // icon_png: the icon file the status area shows; app_id: the name the
  // desktop knows the icon by. Main thread only, like every method here.
  TrayIcons(std::filesystem::path icon_png, std::string app_id, OnItem on_item);
  ~TrayIcons();

  Status_ create(const std::string& id, const std::string& tooltip, const std::vector<MenuEntry>& menu);
  Status_ set_menu(const std::string& id, const std::vector<MenuEntry>& menu);

 private:
  std::filesystem::path icon_png_;
  std::string app_id_;
  std::shared_ptr<OnItem> on_item_;
  std::map<std::string, GObjectPtr<AppIndicator>> icons_;
};

}  // namespace pelorin
