// The credential files: desktop-launcher.key and account-session.json. The
// first byte picks the file; the rest is its content.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "check.h"
#include "common/json_text.h"
#include "common/text.h"
#include "session/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    const auto key = pelorin::launcher_key_in(bytes);
    if (!key) return 0;
    // A usable key is valid text of at least 32 bytes with no white space
    // around it, and reading it again gives it unchanged.
    FUZZ_CHECK(key->size() >= 32);
    FUZZ_CHECK(pelorin::lossy_utf8(*key) == *key);
    FUZZ_CHECK(pelorin::trim_white_space(*key) == *key);
    FUZZ_CHECK(pelorin::launcher_key_in(*key) == key);
    return 0;
  }
  const auto token = pelorin::account_token_in(bytes);
  if (!token) return 0;
  // The form the launcher stores reads back as the same token.
  const std::string stored = pelorin::compact_json(nlohmann::json{{"token", *token}});
  FUZZ_CHECK(pelorin::account_token_in(stored) == token);
  return 0;
}
