#pragma once
// The facts a usage record is completed with: the user's locale, the scrubbed
// error text, the timestamp and the check of a stored identifier.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

// Operating system and processor architecture of this build.
const char* build_os();
const char* build_arch();

// The user's locale: the first of LC_ALL, LC_MESSAGES and LANG that is set,
// cut at its first "." with every "_" turned into "-", unless that leaves
// nothing, "C" or "POSIX". Failing all three, "zh" when `prefers_chinese`
// holds, else "".
std::string usage_locale(const std::function<bool()>& prefers_chinese);

// The text with every occurrence of `pattern`, taken left to right without
// overlap, replaced by "~". An empty pattern changes nothing.
std::string replace_with_tilde(std::string_view text, std::string_view pattern);

// The user's home directory as text: HOME, else the account's entry.
std::optional<std::string> user_home_text();

// An error text fit to leave the machine: the home directory (at least two
// bytes long) shown as "~", also in its backslash-to-slash form, and at most
// 2000 characters.
std::string scrub_error(std::string_view error, const std::optional<std::string>& home);

// "YYYY-MM-DDTHH:MM:SSZ" for whole seconds since the Unix epoch (a time
// before the epoch counts as the epoch).
std::string utc_timestamp(std::int64_t seconds_since_epoch);

// True for an identifier in the 8-4-4-4-12 form of lower-case hexadecimal
// digits.
bool is_well_formed_instance_id(std::string_view id);

}  // namespace pelorin
