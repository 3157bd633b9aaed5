/*
 * Stands in for the desktop by writing down what it is asked to do. Events go to one list and
 * other requests to another as short texts, while the window labels and the latest tray menu are
 * kept as state that later calls can read. Setting fail_with makes the window, tray and opener
 * calls return that error before anything is recorded. One mutex guards the records, and the
 * getters return copies.
 */
#include "support/fake_shell.h"

#include <algorithm>

namespace pelorin::test {

Status_ FakeShell::emit(const std::string& event, const std::string& payload) {
  std::lock_guard lock(mutex_);
  // Events are recorded even while fail_with is set.
  events_.push_back({"all", event, payload});
  return {};
}

Status_ FakeShell::emit_to(const std::string& label, const std::string& event, const std::string& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({label, event, payload});
  return {};
}

bool FakeShell::has_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  return std::find(windows.begin(), windows.end(), label) != windows.end();
}

std::vector<std::string> FakeShell::webview_windows() {
  std::lock_guard lock(mutex_);
  return windows;
}

Status_ FakeShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  if (fail_with) return fail(*fail_with);
  created_.push_back(spec);
  // From here on has_window() finds the new label. Labels are not checked for duplicates, so
  // creating one twice lists it twice.
  windows.push_back(spec.label);
  actions_.push_back("create " + spec.label);
  return {};
}

Status_ FakeShell::create_tray(const std::string& id, const std::string& tooltip, const std::vector<MenuEntry>& menu) {
  std::lock_guard lock(mutex_);
  if (fail_with) return fail(*fail_with);
  actions_.push_back("tray_create " + id + " " + tooltip);
  // A single menu is held whatever the tray id, and set_tray_menu() replaces it.
  menu_ = menu;
  return {};
}

Status_ FakeShell::set_tray_menu(const std::string& id, const std::vector<MenuEntry>& menu) {
  std::lock_guard lock(mutex_);
  if (fail_with) return fail(*fail_with);
  actions_.push_back("tray_menu " + id);
  menu_ = menu;
  return {};
}

void FakeShell::request_exit(int code) {
  std::lock_guard lock(mutex_);
  actions_.push_back("exit " + std::to_string(code));
}

Result<std::filesystem::path> FakeShell::app_data_dir() {
  if (data_dir.empty()) return fail("no app data directory");
  return data_dir;
}

Result<std::filesystem::path> FakeShell::executable_dir() {
  if (exe_dir.empty()) return fail("unknown executable directory");
  return exe_dir;
}

std::vector<FakeShell::Event> FakeShell::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeShell::actions() {
  std::lock_guard lock(mutex_);
  return actions_;
}

std::vector<MenuEntry> FakeShell::tray_menu() {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::vector<WindowSpec> FakeShell::created_windows() {
  std::lock_guard lock(mutex_);
  return created_;
}

Status_ FakeShell::action(const std::string& what, const std::string& arg) {
  std::lock_guard lock(mutex_);
  if (fail_with) return fail(*fail_with);
  actions_.push_back(what + " " + arg);
  return {};
}

}  // namespace pelorin::test
