#pragma once
// The sign-in that opens the dashboard signed in to the user's account: a
// stored account session exchanged for a signed-in address, else the
// interactive handoff brokered by the local server, in the system browser.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace pelorin {

// True while one interactive sign-in runs; at most one runs at a time.
extern std::atomic<bool> LOGIN_RUNNING;
// Set by `cancel_login`; the waiting sign-in sees it once per poll.
extern std::atomic<bool> LOGIN_CANCELLED;

// The pause before each poll of the handoff.
inline constexpr std::chrono::milliseconds kHandoffPollPause{1500};

// The endpoint without its trailing "/" characters.
std::string plain_base(std::string_view endpoint);

// The address the dashboard loads: base + "/auth/launcher?code=…" when a
// launcher session can be made, else the plain base; it never fails. With
// `force` the stored session is not tried. Blocks for as long as the user
// takes in the browser: run it on the blocking pool only. `poll_pause` is
// the pause between polls (shorter in tests).
std::string resolve_dashboard_url(Shell& shell, std::string_view endpoint, bool force,
                                  std::chrono::milliseconds poll_pause = kHandoffPollPause);

// The `cancel_login` command: asks a waiting sign-in to stop; never waits.
void cancel_login();

// Sends `desktop-login` {"error": …, "phase": …} to every web view; a failure
// to send is ignored.
void emit_login_phase(Shell& shell, std::string_view phase, const std::optional<std::string>& error);

}  // namespace pelorin
