#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace pelorin {

namespace {

bool header_safe(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

struct Exchange {
  CURL* curl = nullptr;
  std::size_t max_body = 0;
  std::string body;
  bool limit_hit = false;
  bool headers_done = false;  // the final response's header block has ended
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const size_t room = ex->max_body - ex->body.size();
  if (n > room) {
    ex->body.append(data, room);
    ex->limit_hit = true;
    return 0;  // stop reading: the rest is not wanted
  }
  ex->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) ex->headers_done = true;  // 1xx blocks are followed by another
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void init_http_client() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpResponse> http_request(const HttpRequest& request) {
  // The transport would guess a scheme for an address without one.
  if (!starts_with_no_case(request.url, "http://") && !starts_with_no_case(request.url, "https://"))
    return fail("not an http or https address");
  for (const auto& [name, value] : request.headers)
    if (name.empty() || !header_safe(name) || !header_safe(value) || name.find(':') != std::string::npos)
      return fail("refusing a malformed request header");
  if ((request.user_agent && !header_safe(*request.user_agent)) ||
      (request.content_type && !header_safe(*request.content_type)))
    return fail("refusing a malformed request header");

  init_http_client();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot create an HTTP client");
  CURL* c = curl.get();

  // Every list element is copied by curl_slist_append.
  curl_slist* raw_headers = nullptr;
  auto add = [&raw_headers](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(raw_headers, line.c_str());
    if (!next) return false;
    raw_headers = next;
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : request.headers) ok = ok && add(name + ": " + value);
  // curl would add its own type to every POST; only a body gets one here.
  ok = ok && add(request.body && request.content_type ? "Content-Type: " + *request.content_type
                                                      : std::string("Content-Type:"));
  ok = ok && add("Expect:");  // send the body at once
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
  if (!ok) return fail("cannot build the request headers");

  Exchange ex;
  ex.curl = c;
  ex.max_body = request.max_body;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.timeout.count())));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent->c_str());

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);

  const CURLcode done = curl_easy_perform(c);
  if (done != CURLE_OK && !ex.headers_done) return fail(curl_easy_strerror(done));

  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code < 100 || code > 999) return fail("malformed HTTP response");
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(code);
  response.body = std::move(ex.body);
  response.body_cut = done != CURLE_OK || ex.limit_hit;
  return response;
}

}  // namespace pelorin
