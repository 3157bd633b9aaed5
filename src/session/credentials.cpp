/*
 * Keeps the two secrets of a sign-in on disk. A launcher key is taken from its file when
 * launcher_key_in accepts the bytes; otherwise one is made from random bytes, stored and returned,
 * with creation held under a process-wide mutex. The account session file is located through the
 * shell on each call; a failure while reading it turns into "no token", and saving drops its
 * errors. Judging the bytes is separate from file access, so launcher_key_in and account_token_in
 * work on plain bytes.
 */
#include "session/credentials.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/json_record.h"
#include "common/json_text.h"
#include "common/text.h"
#include "instance/home.h"
#include "platform/posix_io.h"
#include "session/private_file.h"

namespace pelorin {

namespace {

constexpr std::size_t kKeyBytes = 32;
// Counted in bytes of text, not of key material: a key made here has 2 * kKeyBytes = 64 hex digits
// and so passes the test when it is read back.
constexpr std::size_t kMinKeyLength = 32;

// The usable key held by the file, if any.
std::optional<std::string> usable_key(const std::filesystem::path& key_path) {
  const std::optional<std::string> bytes = read_regular_file(key_path, kMaxKeyFileBytes);
  if (!bytes) return std::nullopt;
  return launcher_key_in(*bytes);
}

std::mutex& key_creation_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<std::string> launcher_key_in(std::string_view bytes) {
  if (lossy_utf8(bytes) != bytes) return std::nullopt;
  const std::string_view trimmed = trim_white_space(bytes);
  // The length is taken after trimming, so 31 characters and a newline fill 32 bytes in the file
  // and are still refused.
  if (trimmed.size() < kMinKeyLength) return std::nullopt;
  return std::string(trimmed);
}

std::filesystem::path launcher_key_path() { return desktop_instance_dir() / "data" / "desktop-launcher.key"; }

Result<std::string> new_launcher_key() {
  std::array<unsigned char, kKeyBytes> raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each round
    // asks for the rest, starting at `got`.
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::error_code(errno, std::generic_category()).message());
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(raw.size() * 2);
  for (unsigned char b : raw) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0x0f]);
  }
  return key;
}

Result<std::string> load_or_create_launcher_key(const std::filesystem::path& key_path) {
  // Tried without the lock first, so an existing key costs no waiting.
  if (auto key = usable_key(key_path)) return *key;
  std::lock_guard lock(key_creation_mutex());
  // Another flow of this process may have written one meanwhile.
  if (auto key = usable_key(key_path)) return *key;
  Result<std::string> key = new_launcher_key();
  if (!key) return key;
  // A key that could not be stored is not handed out, since the next call would find no file and
  // make a different one.
  if (Status_ written = write_private_file(key_path, *key); !written) return fail(written.error());
  return key;
}

Result<std::string> load_or_create_launcher_key() { return load_or_create_launcher_key(launcher_key_path()); }

std::optional<std::filesystem::path> resolve_account_session_path(Shell& shell) {
  Result<std::filesystem::path> dir = shell.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "account-session.json";
}

std::optional<std::string> account_token_in(std::string_view bytes) {
  Result<JsonDocument> doc = JsonDocument::parse(bytes);
  if (!doc) return std::nullopt;
  const nlohmann::json& root = doc->root().json();
  if (!root.is_object()) return std::nullopt;
  const auto it = root.find("token");
  // The type is tested before get, which throws on a value that is not a string.
  if (it == root.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> read_account_session(Shell& shell) {
  const std::optional<std::filesystem::path> path = resolve_account_session_path(shell);
  if (!path) return std::nullopt;
  const std::optional<std::string> bytes = read_regular_file(*path, kMaxAccountSessionBytes);
  if (!bytes) return std::nullopt;
  return account_token_in(*bytes);
}

void save_account_session(Shell& shell, const std::optional<std::string>& token) {
  const std::optional<std::filesystem::path> path = resolve_account_session_path(shell);
  if (!path) return;
  if (token) {
    const nlohmann::json record = {{"token", *token}};
    (void)write_private_file(*path, compact_json(record));
  } else {
    // The error_code overload keeps remove from throwing; a file that is already gone is no error
    // to it.
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

Result<std::string> require_session_token(const std::optional<std::string>& token) {
  if (!token) return fail("sign-in returned no session");
  return *token;
}

}  // namespace pelorin
