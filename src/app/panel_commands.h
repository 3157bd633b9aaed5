#pragma once
// The panel's commands for settings, links, folders, the log, updates,
// migrations and the download meter: each takes its arguments in the order
// of its row in the command table, then runs its body and answers compact
// JSON text.
#include "app/commands.h"

namespace pelorin {

Result<std::string> upgrade_command(App& app, const CommandArgs& args);
Result<std::string> migrate_command(App& app, const CommandArgs& args);
Result<std::string> log_tail_command(App& app, const CommandArgs& args);
Result<std::string> open_link_command(App& app, const CommandArgs& args);
Result<std::string> open_cloud_command(App& app, const CommandArgs& args);
Result<std::string> open_folder_command(App& app, const CommandArgs& args);
Result<std::string> open_in_browser_command(App& app, const CommandArgs& args);
Result<std::string> open_config_file_command(App& app, const CommandArgs& args);
Result<std::string> get_settings_command(App& app, const CommandArgs& args);
Result<std::string> check_update_command(App& app, const CommandArgs& args);
Result<std::string> save_settings_command(App& app, const CommandArgs& args);
Result<std::string> list_instances_command(App& app, const CommandArgs& args);
Result<std::string> migrate_plan_command(App& app, const CommandArgs& args);
Result<std::string> download_bytes_command(App& app, const CommandArgs& args);

}  // namespace pelorin
