/*
 * Builds complete HTML documents as strings for the route handlers to send. The dashboard and the
 * message page each assemble a body from cards, escape the values they insert, and hand that body
 * to one shared frame with an inline style sheet. The functions keep no state, so a page depends
 * only on its arguments.
 */
#include "server/pages.h"

namespace pelorin::standin {

namespace {

constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;margin:0;background:#f6f7f9;color:#1d2330}"
    "header{background:#23324d;color:#fff;padding:14px 24px;font-size:18px;font-weight:600}"
    "main{padding:24px;max-width:720px}"
    ".card{background:#fff;border:1px solid #dde1e7;border-radius:10px;padding:16px 20px;margin-bottom:16px}"
    ".state{font-weight:600}a{color:#2f5bd3}";

// Only the title is escaped here. The body goes in as markup, so callers must escape every value
// before joining it in.
std::string page(std::string_view title, const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + html_escape(title) + "</title><style>" +
         std::string(kStyle) + "</style></head><body><header>Pelorin</header><main>" + body + "</main></body></html>";
}

}  // namespace

// A single pass over the input keeps an inserted "&" from being escaped again: "<b>" becomes
// "&lt;b&gt;". Both quote characters are replaced, so the result also fits inside a quoted
// attribute.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive; a negative value would index outside the
  // digit table. Byte 0xC3 gives digits 12 and 3, so "%C3".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

std::string dashboard_page(const DashboardInfo& info) {
  // "localhost" is another origin than 127.0.0.1 for the browser, yet still
  // this machine: the sign-in link below leaves the dashboard's origin the
  // way a link to an account service would.
  const std::string other_origin = "http://localhost:" + std::to_string(info.port);
  // Encoding turns the callback address into one query value, with ":" as "%3A" and "/" as "%2F".
  // The finished link is HTML-escaped separately when it enters the href.
  const std::string sign_in =
      other_origin + "/account/sign-in?redirect_uri=" + percent_encode(info.base + "/auth/space/callback");
  std::string body;
  body += "<div class=\"card\"><h1>" + html_escape(info.name) + "</h1><p>Pelorin " + html_escape(info.version) +
          " on " + html_escape(info.base) + "</p></div>";
  body += "<div class=\"card\"><p class=\"state\" id=\"account-state\">";
  body += info.signed_in ? "Signed in" : "Not signed in";
  body += "</p>";
  if (!info.signed_in)
    body += "<p><a id=\"sign-in\" href=\"" + html_escape(sign_in) + "\">Sign in with your Pelorin account</a></p>";
  body += "</div>";
  body += "<div class=\"card\"><p><a id=\"about-new-tab\" href=\"/about\" target=\"_blank\">About this server</a></p>";
  body += "<p><a id=\"other-origin\" href=\"" + html_escape(other_origin) +
          "/about\">The same server by name</a></p></div>";
  return page("Pelorin", body);
}

std::string message_page(std::string_view title, std::string_view message) {
  return page(title,
              "<div class=\"card\"><h1>" + html_escape(title) + "</h1><p>" + html_escape(message) + "</p></div>");
}

}  // namespace pelorin::standin
