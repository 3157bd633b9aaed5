/*
 * Serves two custom URI schemes to WebKit: one hands out embedded assets, the other runs commands
 * for the panel's page. Commands come in as POST requests or as user messages; after their own
 * checks, both paths build an Invocation and pass it to run with a callback that knows how to
 * answer. PendingReply sits between the command and that callback, so one answer goes out however
 * often, or on whichever thread, the command replies. What is refused before run is answered on
 * the spot.
 */
#include "platform/gtk/scheme_server.h"

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/assets.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/page_extension/messages.h"

namespace pelorin {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Decodes one pass of percent escapes: "/a%20b" gives "/a b". GLib returns null for a broken
// escape or an escaped NUL, and the input then comes back undecoded.
std::string percent_decode(std::string_view in) {
  const GCharPtr out(g_uri_unescape_segment(in.data(), in.data() + in.size(), nullptr));
  if (!out) return std::string(in);
  return std::string(out.get());
}

GObjectPtr<GInputStream> stream_of(std::string bytes) {
  // The stream takes its own reference to the bytes, so the temporary holder may go when this
  // expression ends.
  return GObjectPtr<GInputStream>(g_memory_input_stream_new_from_bytes(bytes_of(std::move(bytes)).get()));
}

// Answers a custom-scheme request with a status, a content type, a body and
// extra headers.
void finish_request(WebKitURISchemeRequest* request, unsigned status, const char* reason,
                    const std::string& content_type, std::string body, const Headers& headers) {
  // The size has to be read before the body is moved into the stream.
  const auto length = static_cast<gint64>(body.size());
  const GObjectPtr<GInputStream> stream = stream_of(std::move(body));
  const GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // The header list replaces the response's headers, so it carries the
  // content type too.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  // Appending does not replace an earlier header of the same name, so callers must leave
  // Content-Type out of the list or it would be sent twice.
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes ownership of h
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// What every answer on the command scheme carries: only the panel's page
// may read it.
const Headers& panel_cors() {
  static const Headers headers = {{"Access-Control-Allow-Origin", page_extension::kPanelOrigin}};
  return headers;
}

// The request's body, read to its end (at most `limit` bytes).
Result<std::string> read_body(WebKitURISchemeRequest* request, size_t limit) {
  const GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
  std::string out;
  // A request without a body is not an error; it reads as an empty string.
  if (!body) return out;
  char buffer[65536];
  for (;;) {
    GErrorPtr error;
    const gssize n = g_input_stream_read(body.get(), buffer, sizeof buffer, nullptr, error.out());
    if (n < 0) return fail(std::string("cannot read the request body: ") + message_of(error, "read error"));
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // The check follows the append, so up to one buffer (64 KiB) beyond the limit may be held
    // before the request is refused. A body of exactly the limit passes.
    if (out.size() > limit) return fail("the request body is too large");
  }
  return out;
}

constexpr size_t kMaxCommandBody = 64u << 20;

// A command's JSON arguments: none stands for an empty object.
Result<Invocation::Json> json_arguments(const std::string& name, std::string body) {
  if (body.empty()) body = "{}";
  // This checks syntax only and the text is passed on unparsed: an array or a bare number is
  // accepted here as well as an object.
  if (!nlohmann::json::accept(body)) return fail("the arguments of command " + name + " are not JSON");
  return Invocation::Json{std::move(body)};
}

// A command's pending answer. The reply may come from any thread; the
// answer is given on the main thread. A command that never replies is
// answered with an error when the last reference to its reply goes.
class PendingReply {
 public:
  using Answer = std::function<void(Result<std::string>)>;
  explicit PendingReply(Answer answer) : answer_(std::move(answer)) {}
  ~PendingReply() {
    // Runs when the last copy of the reply function is gone. If an answer was already sent,
    // exchange returns true and nothing more happens.
    if (!done_.exchange(true)) send(fail("the command ended without a reply"));
  }
  void reply(Result<std::string> result) {
    // The exchange picks one winner even when two threads reply at once; later replies are dropped
    // silently.
    if (done_.exchange(true)) return;
    send(std::move(result));
  }

 private:
  // Moves answer_ away, so it may run only once per object; both callers claim done_ first.
  void send(Result<std::string> result) {
    // The job holds the answer (and what it references) until it has run, or
    // is dropped unrun.
    post_to_main([answer = std::move(answer_), result = std::move(result)]() mutable { answer(std::move(result)); });
  }

  Answer answer_;
  std::atomic<bool> done_{false};
};

// Whether the request names no origin or the panel's own.
bool from_panel_origin(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // A missing Origin header passes, so the caller must also check the view. The comparison is
  // exact: an origin of "null" or one with a trailing slash is refused.
  return !origin || std::string_view(origin) == page_extension::kPanelOrigin;
}

}  // namespace

void SchemeServer::register_schemes(WebKitWebContext* web_context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (const char* scheme : {kPanelScheme, kCommandScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    // The page's own scheme differs from the command scheme, so its posts are cross-origin and
    // need CORS to be enabled.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(web_context, kPanelScheme, panel_requested, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context, kCommandScheme, command_requested, this, nullptr);
}

void SchemeServer::panel_requested(WebKitURISchemeRequest* request, void* self) {
  static_cast<SchemeServer*>(self)->serve_panel(request);
}

void SchemeServer::command_requested(WebKitURISchemeRequest* request, void* self) {
  static_cast<SchemeServer*>(self)->serve_command(request);
}

void SchemeServer::serve_panel(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The path is kept encoded so that percent_decode is the only decoding: "/a%2520b" becomes
  // "/a%20b", where a second pass would make it "/a b".
  const GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr));
  std::string host, path;
  if (parsed) {
    // The host is null for a URI without one, and a std::string must not be built from null.
    host = g_uri_get_host(parsed.get()) ? g_uri_get_host(parsed.get()) : "";
    path = percent_decode(g_uri_get_path(parsed.get()));
  }
  if (path.empty() || path == "/") path = "/index.html";
  // An unparsable URI leaves the host empty, so it ends in the 404 below, as does any host other
  // than "app".
  const EmbeddedAsset* asset = host == "app" ? find_asset(*context_.assets, path) : nullptr;
  if (!asset) {
    finish_request(request, 404, "Not Found", "text/plain; charset=utf-8", "not found", {});
    return;
  }
  auto bytes = decompress_asset(*asset);
  if (!bytes) {
    finish_request(request, 500, "Internal Server Error", "text/plain; charset=utf-8", bytes.error(), {});
    return;
  }
  Headers headers = {{"X-Content-Type-Options", "nosniff"}};
  // The match is exact: an asset gets the policy only if its type is "text/html" with no charset
  // parameter.
  if (std::string_view(asset->content_type) == "text/html")
    headers.emplace_back("Content-Security-Policy", page_security_policy(context_, *asset));
  finish_request(request, 200, "OK", asset->content_type, std::move(*bytes), headers);
}

void SchemeServer::serve_command(WebKitURISchemeRequest* request) {
  const auto& cors = panel_cors();
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // Comes before the method is looked at, so a preflight from another view or origin is refused
  // too.
  if (!view || !handlers_.is_panel_view(view) || !from_panel_origin(request)) {
    finish_request(request, 403, "Forbidden", "text/plain; charset=utf-8", "forbidden", cors);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A CORS preflight: the engine asks before a cross-origin POST with a content type such as
  // application/json, and sends the POST only if this answer allows it.
  if (method && std::string_view(method) == "OPTIONS") {
    finish_request(request, 204, "No Content", "text/plain", "",
                   {{"Access-Control-Allow-Origin", page_extension::kPanelOrigin},
                    {"Access-Control-Allow-Methods", "POST"},
                    {"Access-Control-Allow-Headers", "Content-Type"}});
    return;
  }
  if (!method || std::string_view(method) != "POST") {
    finish_request(request, 405, "Method Not Allowed", "text/plain; charset=utf-8", "commands are sent with POST",
                   cors);
    return;
  }
  const std::string path =
      webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  // Drops one leading slash, then decodes: "/save%20all" names the command "save all".
  const std::string name = percent_decode(path.starts_with("/") ? std::string_view(path).substr(1) : path);
  if (name == kEventsName) {
    // The request is finished before the handler runs, and its body is not read.
    finish_request(request, 204, "No Content", "text/plain", "", cors);
    handlers_.events_posted(view);
    return;
  }

  auto body = read_body(request, kMaxCommandBody);
  if (!body) {
    finish_request(request, 400, "Bad Request", "text/plain; charset=utf-8", body.error(), cors);
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // libsoup gives the type without its parameters. A request with no type is treated as JSON.
  const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;

  Invocation invocation;
  invocation.name = name;
  if (type && std::string_view(type) == "application/octet-stream") {
    invocation.payload = Invocation::Bytes{std::move(*body)};
  } else {
    auto arguments = json_arguments(name, std::move(*body));
    if (!arguments) {
      finish_request(request, 400, "Bad Request", "text/plain; charset=utf-8", arguments.error(), cors);
      return;
    }
    invocation.payload = std::move(*arguments);
  }
  // The answer may come long after this method returns, so the callback holds its own reference to
  // the request. The shared_ptr lets copies of the std::function share that one reference.
  run(std::move(invocation),
      [request = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(add_ref(request))](Result<std::string> result) {
        if (result)
          finish_request(request->get(), 200, "OK", "application/json", *result, panel_cors());
        else
          finish_request(request->get(), 400, "Bad Request", "text/plain; charset=utf-8", result.error(), panel_cors());
      });
}

bool SchemeServer::serve_message(WebKitWebView* view, WebKitUserMessage* message) {
  if (std::string_view(webkit_user_message_get_name(message)) != page_extension::kCommand) return false;
  const auto answer =
      [message = std::make_shared<GObjectPtr<WebKitUserMessage>>(add_ref(message))](Result<std::string> result) {
        // Success and failure share one reply shape: true with the command's result, or false with
        // the error text.
        const bool ok = result.has_value();
        const std::string& text = ok ? *result : result.error();
        // A message's text must be UTF-8: an error text that is not (a tool's
        // bytes, a path) is sent with its faulty bytes replaced.
        const std::string sent = lossy_utf8(text);
        webkit_user_message_send_reply(
            message->get(), webkit_user_message_new(page_extension::kCommand, g_variant_new("(bs)", ok, sent.c_str())));
      };
  GVariant* parameters = webkit_user_message_get_parameters(message);
  // From here on the message counts as handled, so refusals are sent as replies and still return
  // true.
  if (!handlers_.is_panel_view(view)) {
    answer(fail("forbidden"));
    return true;
  }
  // g_variant_get needs a value that matches its format string, so the type is checked first.
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
    answer(fail("a command message holds a name and its JSON arguments"));
    return true;
  }
  const char* name = nullptr;
  const char* arguments = nullptr;
  // The "&s" format borrows both strings from the parameters, so they must not be freed and last
  // only as long as the message's data.
  g_variant_get(parameters, "(&s&s)", &name, &arguments);
  if (std::strlen(arguments) > kMaxCommandBody) {
    answer(fail("the request body is too large"));
    return true;
  }
  auto json = json_arguments(name, arguments);
  if (!json) {
    answer(fail(json.error()));
    return true;
  }
  run(Invocation{.name = name, .payload = std::move(*json), .reply = {}}, answer);
  return true;
}

void SchemeServer::run(Invocation invocation, std::function<void(Result<std::string>)> answer) {
  auto pending = std::make_shared<PendingReply>(std::move(answer));
  invocation.reply = [pending](Result<std::string> result) { pending->reply(std::move(result)); };
  // Leaves the reply function and its copies as the only owners, so dropping them all triggers the
  // "ended without a reply" error.
  pending.reset();
  // A handler that returns false must leave the name and the reply in place, since both are used
  // for the error here. An unset handler counts as an unknown command.
  if (!handlers_.invoke || !handlers_.invoke(invocation))
    invocation.reply(fail("Command " + invocation.name + " not found"));
}

}  // namespace pelorin
