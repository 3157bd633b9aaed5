#pragma once
// The operations that hold the one-operation guard, by the names the panel,
// the tray, the status and usage events know them by.
#include <string_view>

namespace pelorin {

struct OperationKind {
  std::string_view name;
  std::string_view busy_phase;  // the status phase while it runs
  bool brings_server_up;        // the start deadline runs from its end
};

inline constexpr OperationKind kOperationKinds[] = {
    {"start", "starting", true},     {"stop", "stopping", false},         {"quit", "stopping", false},
    {"restart", "restarting", true}, {"upgrade", "upgrading", true},      {"install", "installing", true},
    {"migrate", "migrating", true},  {"configure", "configuring", false},
};

// The kind of a named operation; null for a name that is none.
constexpr const OperationKind* find_operation_kind(std::string_view name) {
  for (const auto& kind : kOperationKinds)
    if (kind.name == name) return &kind;
  return nullptr;
}

}  // namespace pelorin
