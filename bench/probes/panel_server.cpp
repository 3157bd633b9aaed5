// Serves the built panel over loopback HTTP for the browser side of the
// start-up benchmark, with the launcher's commands answered as a fresh
// launcher answers them (nothing installed). A small script in the page
// sends the panel's ipc: requests here instead; nothing else changes.
//
// usage: bench-panel-server <ui/dist> <port file>
// Writes the chosen port to <port file> once it listens.
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

constexpr const char* kShim =
    "<script>(()=>{const f=window.fetch.bind(window);window.fetch=(u,o)=>{"
    "if(typeof u==='string'&&u.startsWith('ipc://localhost/'))u='/ipc/'+u.slice(16);return f(u,o);};})();</script>";

std::string reply_to(const std::string& command) {
  if (command == "status")
    return R"({"phase":"not_installed","version":null,"endpoint":null,)"
           R"("instance_dir":"/home/user/.pelorin/instances/desktop","last_error":null,"app_version":"0.1.0-beta.2"})";
  if (command == "list_instances") return "[]";
  return "null";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: bench-panel-server <ui/dist> <port file>\n", stderr);
    return 2;
  }
  const std::filesystem::path dist = argv[1];
  std::string index = read_all(dist / "index.html");
  if (index.empty()) {
    std::fprintf(stderr, "no index.html in %s\n", argv[1]);
    return 1;
  }
  const auto head = index.find("<head>");
  if (head != std::string::npos) index.insert(head + 6, kShim);

  httplib::Server server;
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(index, "text/html"); });
  server.set_mount_point("/assets", (dist / "assets").string());
  server.Post(R"(/ipc/([a-z_]+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(reply_to(req.matches[1]), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fputs("cannot listen on loopback\n", stderr);
    return 1;
  }
  { std::ofstream(argv[2]) << port << "\n"; }
  server.listen_after_bind();
  return 0;
}
