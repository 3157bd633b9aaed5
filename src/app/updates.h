#pragma once
// The server's version and moving it: the update check, the download meter
// and the commands that start an upgrade or a migration.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/app.h"

namespace pelorin {

struct UpdateCheck {
  std::optional<std::string> current;  // the installed server version
  std::optional<std::string> latest;   // the newest version
  bool available = false;              // both known and different
};

// Reads the data of `plctl upgrade --dry-run`: `source_version`, and
// `latest_version` or else `target_version`; members that are not text count
// as absent.
UpdateCheck read_update_check(const nlohmann::json& data);

nlohmann::ordered_json update_check_json(const UpdateCheck& check);

// Asks the control tool whether a newer server exists and records the
// `check_update` usage event whatever the outcome.
Result<UpdateCheck> check_update(Shell& shell);

// Bytes in the control tool's download cache; 0 when counting fails. A
// blocking walk: the command runs it on the pool for blocking work.
std::uint64_t download_bytes();

// Starts the upgrade operation from the panel.
Status_ upgrade(App& app);

// Stores the migration's source directory and driver (both replaced, also
// when the operation is then refused), then starts the migrate operation with
// `source`, or "panel" when none is given.
Status_ migrate(App& app, const std::string& from, const std::optional<std::string>& driver,
                const std::optional<std::string>& source);

}  // namespace pelorin
