// The deployment record (deployment.yaml), written by the control tool.
#include <cstdint>
#include <string>

#include "check.h"
#include "instance/deployment.h"
#include "yaml_text.h"

namespace {

bool same(const std::optional<pelorin::Record>& a, const std::optional<pelorin::Record>& b) {
  if (!a || !b) return !a && !b;
  return a->port == b->port && a->endpoint == b->endpoint && a->core_version == b->core_version &&
         a->uninstalled == b->uninstalled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = pelorin::parse_deployment(text);
  FUZZ_CHECK(same(pelorin::parse_deployment(text), record));
  if (!record) return 0;
  // Written back in the plainest form, the record reads the same; a second
  // document after it makes the file unreadable.
  const std::string plain = "port: " + std::to_string(record->port) + "\nendpoint: " + yaml_quoted(record->endpoint) +
                            "\ncore_version: " + yaml_quoted(record->core_version) +
                            "\nuninstalled: " + (record->uninstalled ? "true" : "false") + "\n";
  // (Escaping can make the plain form longer than a record may be.)
  if (plain.size() <= pelorin::kMaxRecordBytes) FUZZ_CHECK(same(pelorin::parse_deployment(plain), record));
  FUZZ_CHECK(!pelorin::parse_deployment(plain + "---\n" + plain));
  // The same record with its port given twice is refused.
  FUZZ_CHECK(!pelorin::parse_deployment(plain + "port: " + std::to_string(record->port) + "\n"));
  return 0;
}
