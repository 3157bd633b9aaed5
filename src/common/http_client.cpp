#include "common/http_client.h"

// Types and constants only: the library itself is opened on first use.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace pelorin {

namespace {

// Linked, the transport library would be mapped at start together with the
// TLS, HTTP/2, LDAP and SSH libraries it needs: a few MiB that the first view
// never uses, while only usage records and the sign-in requests speak HTTP,
// later and on worker threads. So it is opened on the first request.
constexpr const char* kLibrary = "libcurl.so.4";

struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

struct Transport {
  CurlApi api;
  std::string error;  // why the library is unusable; empty when it loaded
};

// Set once by init_http_client and never freed: a detached delivery thread
// may still be in a request while the process runs its exit handlers.
const Transport* transport = nullptr;

const CurlApi& api() { return transport->api; }

std::string load_error() {
  const char* reason = dlerror();
  return fmt::format("cannot load {}: {}", kLibrary, reason ? reason : "unknown reason");
}

template <class Function>
bool resolve(void* library, const char* name, Function& slot) {
  dlerror();  // a stale message must not stand for this lookup
  slot = reinterpret_cast<Function>(dlsym(library, name));
  return slot != nullptr;
}

Transport* load_transport() {
  auto* loaded = new Transport;
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    loaded->error = load_error();
    return loaded;
  }
  CurlApi& f = loaded->api;
  const bool complete =
      resolve(library, "curl_global_init", f.global_init) && resolve(library, "curl_easy_init", f.easy_init) &&
      resolve(library, "curl_easy_cleanup", f.easy_cleanup) && resolve(library, "curl_easy_setopt", f.easy_setopt) &&
      resolve(library, "curl_easy_getinfo", f.easy_getinfo) && resolve(library, "curl_easy_perform", f.easy_perform) &&
      resolve(library, "curl_easy_strerror", f.easy_strerror) &&
      resolve(library, "curl_slist_append", f.slist_append) &&
      resolve(library, "curl_slist_free_all", f.slist_free_all);
  if (!complete) {
    loaded->error = load_error();
    dlclose(library);
    return loaded;
  }
  // The library stays open for the rest of the process.
  f.global_init(CURL_GLOBAL_DEFAULT);
  return loaded;
}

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
    api().easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) ex->headers_done = true;  // 1xx blocks are followed by another
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { api().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { api().slist_free_all(l); }
};

}  // namespace

// A failure to load is kept and returned by every later request rather than
// tried again: a library that is missing or incomplete now stays so for this
// process, and each usage record would pay for another search of the disk.
void init_http_client() {
  static std::once_flag once;
  std::call_once(once, [] { transport = load_transport(); });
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
  if (!transport->error.empty()) return fail(transport->error);
  std::unique_ptr<CURL, CurlDeleter> curl(api().easy_init());
  if (!curl) return fail("cannot create an HTTP client");
  CURL* c = curl.get();

  // Every list element is copied by curl_slist_append.
  curl_slist* raw_headers = nullptr;
  auto add = [&raw_headers](const std::string& line) -> bool {
    curl_slist* next = api().slist_append(raw_headers, line.c_str());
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

  api().easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api().easy_setopt(c, CURLOPT_PROXY, "");
  api().easy_setopt(c, CURLOPT_NOPROXY, "*");
  api().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.timeout.count())));
  api().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.user_agent) api().easy_setopt(c, CURLOPT_USERAGENT, request.user_agent->c_str());

  if (request.method == "GET") {
    api().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    api().easy_setopt(c, CURLOPT_POST, 1L);
  } else if (request.method == "HEAD") {
    api().easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    api().easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    api().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    api().easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    api().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    api().easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }

  api().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api().easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  api().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api().easy_setopt(c, CURLOPT_HEADERDATA, &ex);

  const CURLcode done = api().easy_perform(c);
  if (done != CURLE_OK && !ex.headers_done) return fail(api().easy_strerror(done));

  long code = 0;
  api().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code < 100 || code > 999) return fail("malformed HTTP response");
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(code);
  response.body = std::move(ex.body);
  response.body_cut = done != CURLE_OK || ex.limit_hit;
  return response;
}

}  // namespace pelorin
