#pragma once
// The HTML pages of the local server stand-in.
#include <string>
#include <string_view>

namespace pelorin::standin {

struct DashboardInfo {
  std::string name;
  std::string version;
  std::string base;  // http://127.0.0.1:PORT
  int port = 0;
  bool signed_in = false;
};

std::string html_escape(std::string_view text);
// Bytes other than A-Z a-z 0-9 - . _ ~ become %XX.
std::string percent_encode(std::string_view text);

std::string dashboard_page(const DashboardInfo& info);
// A small page with a heading and one paragraph.
std::string message_page(std::string_view title, std::string_view message);

}  // namespace pelorin::standin
