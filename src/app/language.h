#pragma once
// Whether the user's system prefers Chinese.
namespace pelorin {

// True when LANG, LC_ALL or LC_MESSAGES starts with "zh" (any case), else
// when the first entry of the user's language list (`defaults read -g
// AppleLanguages`) does. Never fails and keeps no cache; may block on the
// child process.
bool prefers_chinese();

}  // namespace pelorin
