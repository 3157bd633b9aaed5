/*
 * Builds the predicate that picks out one operation's usage record and points the fake shell at
 * folders inside the test's directory.
 */
#include "support/tool_test.h"

#include <utility>

namespace pelorin::test {

std::function<bool(const nlohmann::json&)> operation_is(std::string operation) {
  return [operation = std::move(operation)](const nlohmann::json& r) {
    return r.is_object() && r.value("operation", "") == operation;
  };
}

ToolTest::ToolTest() {
  shell.exe_dir = dir / "exe";
  shell.data_dir = dir / "data";
}

}  // namespace pelorin::test
