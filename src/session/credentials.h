#pragma once
// The two credentials of the sign-in: the launcher key, which identifies this
// installation of the launcher to the local server, and the stored account
// session token. Neither is ever logged or shown.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell.h"

namespace pelorin {

// <desktop instance>/data/desktop-launcher.key
std::filesystem::path launcher_key_path();

// The most the two files may hold; a larger file cannot be read: its key is
// not usable, its token none.
inline constexpr std::uint64_t kMaxKeyFileBytes = 4u << 10;
inline constexpr std::uint64_t kMaxAccountSessionBytes = 64u << 10;

// 32 bytes from the system's random source as 64 lower-case hex digits.
Result<std::string> new_launcher_key();

// The key kept at `key_path`: its text trimmed of white space when that is
// valid UTF-8 and at least 32 bytes long (no other test, the file is left as
// it is); otherwise a new key, written there privately. Fails when no key can
// be made or written. Key creation within this process is serialised, so
// flows that find no key at once end up with the same one.
Result<std::string> load_or_create_launcher_key(const std::filesystem::path& key_path);
// The usable key in a key file's bytes, by the rule above.
std::optional<std::string> launcher_key_in(std::string_view bytes);
Result<std::string> load_or_create_launcher_key();

// <application data directory>/account-session.json, or none when the shell
// cannot name that directory.
std::optional<std::filesystem::path> resolve_account_session_path(Shell& shell);

// The stored token: the string value of `token` in account-session.json (the
// empty string counts). A missing or unreadable file, a file that is not
// JSON, a missing key or a value of another type all mean none.
std::optional<std::string> read_account_session(Shell& shell);
// The token in the bytes of account-session.json, by the rule above.
std::optional<std::string> account_token_in(std::string_view bytes);

// With a token, stores it as {"token":"…"}; without, deletes the file.
// Failures are ignored, and nothing happens without a data directory.
void save_account_session(Shell& shell, const std::optional<std::string>& token);

// The token, or "sign-in returned no session" for none.
Result<std::string> require_session_token(const std::optional<std::string>& token);

}  // namespace pelorin
