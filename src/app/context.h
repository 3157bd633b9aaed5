#pragma once
// The application configuration: the fixed, build-time description of the
// launcher that the shell needs before it can start.
#include <string>

namespace pelorin {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool center = false;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_version;
  std::string package_authors;
  std::string package_description;
  std::string short_name;
  WindowConfig main_window;
  std::string dev_url;
  std::string content_security_policy;
};

// Builds the context from the compiled-in configuration. Runs on the
// dedicated context thread that run() starts and joins.
AppContext build_context();

}  // namespace pelorin
