#pragma once
// Whether the user's system prefers Chinese: read by the tray's default
// labels and by usage events, so it sits below both.

namespace pelorin {

// Decides afresh on every call: LANG, LC_ALL and LC_MESSAGES, then the
// system's preferred-language list. Asking the system blocks the caller for
// at most kAnswerTimeLimit.
bool prefers_chinese();

}  // namespace pelorin
