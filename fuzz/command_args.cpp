// The arguments of a command from the panel: a JSON payload read by key.
#include <cstdint>
#include <string>

#include "app/command_args.h"
#include "check.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const pelorin::CommandArgs args("fuzz", pelorin::Invocation::Json{text});
  for (const std::string_view key : {"url", "kind", "lines", "enabled", "changes", "env", ""}) {
    // A required value that reads is also the optional one; every error
    // names the key and the command.
    const auto required = args.required_text(key);
    const auto optional = args.optional_text(key);
    if (required) FUZZ_CHECK(optional && *optional == *required);
    if (!optional) FUZZ_CHECK(optional.error().find("`fuzz`") != std::string::npos);
    const auto flag = args.required_bool(key);
    const auto maybe_flag = args.optional_bool(key);
    if (flag) FUZZ_CHECK(maybe_flag && *maybe_flag == *flag);
    const auto lines = args.optional_uint(key, 200);
    if (!optional && optional.error().find("expected") == std::string::npos) FUZZ_CHECK(!lines);
    const auto map = args.required_text_map(key);
    if (map)
      for (const auto& [name, value] : *map) FUZZ_CHECK(pelorin::lossy_utf8(name) == name);
  }
  // Bytes carry no members at all.
  const pelorin::CommandArgs bytes("fuzz", pelorin::Invocation::Bytes{text});
  FUZZ_CHECK(!bytes.optional_text("url") && !bytes.required_text("url"));
  return 0;
}
