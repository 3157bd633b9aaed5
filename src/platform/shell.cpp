/*
 * Joins key and text pairs into one JSON object and passes it to emit.
 */
#include "platform/shell.h"

#include "common/json_text.h"

namespace pelorin {

Status_ Shell::emit_texts(const std::string& event, std::initializer_list<TextMember> members) {
  std::string payload = "{";
  for (const auto& [key, text] : members) {
    // Size 1 is the brace alone, so the first member gets no comma.
    if (payload.size() > 1) payload += ',';
    payload += json_string(key);
    payload += ':';
    payload += json_string(text);
  }
  payload += '}';
  return emit(event, payload);
}

}  // namespace pelorin
