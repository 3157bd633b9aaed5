/*
 * Supplies the values that go into usage records: platform names, locale, a timestamp, an error
 * text without the home directory, and a check of the instance id's form. The functions keep no
 * state and can be called in any order; scrub_error expects the home directory from its caller, in
 * the form user_home_text returns. Text from the environment or from errors is checked for UTF-8
 * or converted to it.
 */
#include "telemetry/events.h"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/text.h"

namespace pelorin {

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  const std::string_view text(value);
  if (lossy_utf8(text) != text) return std::nullopt;
  return std::string(text);
}

struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

// Proleptic Gregorian date of a day count since 1970-01-01, using eras of
// 400 years that begin on 1 March.
CivilDate civil_from_days(std::int64_t days) {
  // Day 0 becomes 719468, which is era 4, day 135080 of it, year 369 and day 306 of that year;
  // shifted month 10 is January, day 1, and the year is 369 + 1600 + 1 = 1970.
  days += 719468;  // days from 0000-03-01 to 1970-01-01
  // Integer division rounds toward zero, so negative counts are moved down first: -1 must fall in
  // era -1, not 0.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;  // [0, 146096]
  // The corrections take out the leap days gathered so far, so that dividing by 365 gives whole
  // years.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;  // [0, 399]
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months from March on span 153 days (31, 30, 31, 30, 31), which lets this formula replace
  // a month table.
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // March is 0
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // Counted years start in March, so January and February belong to the next calendar year.
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Chosen by the preprocessor, so it names the system the program was built for.
const char* build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

const char* build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string usage_locale(const std::function<bool()>& prefers_chinese) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env_text(name);
    if (!value) continue;
    // Cuts the encoding: "de_DE.UTF-8" ends up as "de-DE". "C.UTF-8" is cut to "C" and passed over
    // like an empty value, and the next variable is tried.
    std::string locale = value->substr(0, value->find('.'));
    for (char& c : locale)
      if (c == '_') c = '-';
    if (!locale.empty() && locale != "C" && locale != "POSIX") return locale;
  }
  // Asked only when no variable gave a locale; the first test is needed because calling an empty
  // std::function throws.
  return prefers_chinese && prefers_chinese() ? "zh" : "";
}

std::string replace_with_tilde(std::string_view text, std::string_view pattern) {
  // An empty pattern is found at every position without moving `from` on, so the loop below would
  // not end.
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
    out.append(text.substr(from, at - from));
    out.push_back('~');
    // The search resumes behind the match, so matches do not overlap: "aaa" with pattern "aa"
    // gives "~a".
    from = at + pattern.size();
  }
  out.append(text.substr(from));
  return out;
}

std::optional<std::string> user_home_text() {
  if (const char* home = std::getenv("HOME"); home && *home) return lossy_utf8(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no size; 16384 bytes is then the start.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small. It is doubled until it reaches 1 MiB; if that does not
  // do either, `found` stays null and there is no home.
  while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return lossy_utf8(found->pw_dir);
}

std::string scrub_error(std::string_view error, const std::optional<std::string>& home) {
  std::string text = lossy_utf8(error);
  // A home of "/" would turn every slash in the text into "~", so one-character homes are left
  // alone. Replacing comes before the cut below, since a path split at the limit would no longer
  // match.
  if (home && home->size() >= 2) {
    text = replace_with_tilde(text, *home);
    std::string slashed = *home;
    for (char& c : slashed)
      if (c == '\\') c = '/';
    text = replace_with_tilde(text, slashed);
  }
  // Keep the first 2000 characters: count the bytes that start one.
  constexpr size_t kMaxChars = 2000;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so "é" counts once. The
    // cut falls on the first byte of character 2001 and splits none.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxChars) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

std::string utc_timestamp(std::int64_t seconds_since_epoch) {
  // Times before 1970 are reported as 1970-01-01T00:00:00Z. As an example of the split below,
  // 90061 is day 1 and 3661 seconds: 1970-01-02T01:01:01Z.
  const std::int64_t secs = seconds_since_epoch < 0 ? 0 : seconds_since_epoch;
  const std::int64_t days = secs / 86400;
  const std::int64_t of_day = secs % 86400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, of_day / 3600,
                     of_day / 60 % 60, of_day % 60);
}

bool is_well_formed_instance_id(std::string_view id) {
  static constexpr size_t kParts[] = {8, 4, 4, 4, 12};
  size_t part = 0, length = 0;
  for (char c : id) {
    if (c == '-') {
      // A hyphen closes a group, which must have exactly its length; a fifth hyphen is refused, so
      // `part` stays within kParts.
      if (part >= 4 || length != kParts[part]) return false;
      ++part;
      length = 0;
    } else if (is_lower_hex_digit(c)) {
      ++length;
    } else {
      return false;
    }
  }
  // No hyphen closes the last group, so its length is checked here; this also refuses empty and
  // shortened ids.
  return part == 4 && length == kParts[4];
}

}  // namespace pelorin
