#include "plctl/desktop_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

namespace pelorin {

namespace {

const RecordForm kSettingsForm{"desktop settings", {"env", "pass_system_proxy"}, 0, 2};
const RecordForm kEnvVarForm{"environment variable", {"name", "value"}, 2, 2};

std::string system_text(int error) { return std::generic_category().message(error); }

// The whole file, or none when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Status_ write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_text(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes the file whole or not at all: the text goes to a fresh file next to
// it, reaches the disk, and then takes the file's place in one rename.
Status_ replace_file(const std::filesystem::path& path, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(system_text(errno));
  Status_ done = write_all(fd, text);
  if (done && ::fsync(fd) != 0) done = fail(system_text(errno));
  if (::close(fd) != 0 && done) done = fail(system_text(errno));
  if (done && ::rename(temp.c_str(), path.c_str()) != 0) done = fail(system_text(errno));
  if (!done) ::unlink(temp.c_str());
  return done;
}

}  // namespace

Result<EnvVar> read_env_var(const JsonNode& node) {
  auto fields = read_record(node, kEnvVarForm);
  if (!fields) return fail(fields.error());
  EnvVar var;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& field = (*fields)[i];
    if (!field) return fail(missing_field(kEnvVarForm.fields[i]));
    auto text = read_string(*field);
    if (!text) return fail(text.error());
    (i == 0 ? var.name : var.value) = std::move(*text);
  }
  return var;
}

Result<DesktopSettings> read_settings(const JsonNode& node) {
  auto fields = read_record(node, kSettingsForm);
  if (!fields) return fail(fields.error());
  DesktopSettings settings;
  if (const auto& env = (*fields)[0]) {
    auto list = read_list<EnvVar>(*env, read_env_var);
    if (!list) return fail(list.error());
    settings.env = std::move(*list);
  }
  if (const auto& pass = (*fields)[1]; pass && !pass->json().is_null()) {
    auto flag = read_bool(*pass);
    if (!flag) return fail(flag.error());
    settings.pass_system_proxy = *flag;
  }
  return settings;
}

Result<DesktopSettings> parse_settings(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return fail(doc.error());
  return read_settings(doc->root());
}

std::string settings_text(const DesktopSettings& settings) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  auto& env = doc["env"] = nlohmann::ordered_json::array();
  for (const auto& var : settings.env) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = var.name;
    entry["value"] = var.value;
    env.push_back(std::move(entry));
  }
  if (settings.pass_system_proxy) doc["pass_system_proxy"] = *settings.pass_system_proxy;
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::filesystem::path> settings_path(Shell& shell) {
  auto dir = shell.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

DesktopSettings load_settings(Shell& shell) {
  const auto path = settings_path(shell);
  if (!path) return {};
  const auto text = read_whole(*path);
  if (!text) return {};
  auto settings = parse_settings(*text);
  if (!settings) return {};
  return std::move(*settings);
}

Status_ write_settings(Shell& shell, const DesktopSettings& settings) {
  const auto path = settings_path(shell);
  if (!path) return fail("no app config directory");
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(ec.message());
  return replace_file(*path, settings_text(settings));
}

Status_ set_pass_system_proxy(Shell& shell, bool pass) {
  DesktopSettings settings = load_settings(shell);
  settings.pass_system_proxy = pass;
  return write_settings(shell, settings);
}

}  // namespace pelorin
