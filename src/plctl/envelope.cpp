/*
 * Turns the control tool's output into the run's result. A readable envelope decides by its `ok`
 * field, whatever the exit code; without one, the exit code and the last error lines decide. A
 * failed envelope may also name a step, which is kept process-wide until take_failed_step collects
 * it.
 */
#include "plctl/envelope.h"

#include <fmt/format.h>

#include "common/guarded.h"
#include "common/json_record.h"
#include "common/text.h"

namespace pelorin {

namespace {

Guarded<std::optional<std::string>> g_last_failed_step;

const RecordForm kEnvelope{"envelope", {"ok", "data", "error"}, 3, 3};
const RecordForm kEnvelopeError{"envelope error", {"message"}, 1, 1};

struct Envelope {
  bool ok = false;
  nlohmann::json data;  // null when absent
  std::optional<std::string> error;
};

// Unwraps the record into plain values. `data` is taken out of the document last, once `ok` and
// `error` have been read from it.
Result<Envelope> read_envelope(JsonDocument& doc) {
  const JsonNode root = doc.root();
  auto fields = read_record(root, kEnvelope);
  if (!fields) return fail(fields.error());
  const auto& ok_field = (*fields)[0];
  const auto& data_field = (*fields)[1];
  const auto& error_field = (*fields)[2];

  Envelope out;
  if (!ok_field) return fail(missing_field("ok"));
  auto ok = read_bool(*ok_field);
  if (!ok) return fail(ok.error());
  out.ok = *ok;

  // A null `error` counts as absent; any other value must be a record with a `message`, or the
  // envelope is unreadable.
  if (error_field && !error_field->json().is_null()) {
    auto error = read_record(*error_field, kEnvelopeError);
    if (!error) return fail(error.error());
    if (!(*error)[0]) return fail(missing_field("message"));
    auto message = read_string(*(*error)[0]);
    if (!message) return fail(message.error());
    out.error = std::move(*message);
  }
  if (data_field) out.data = doc.take(*data_field);
  return out;
}

std::string join_lines(const std::vector<std::string>& tail) {
  std::string out;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i) out += '\n';
    out += tail[i];
  }
  return out;
}

}  // namespace

std::string mark_cut(std::string_view kept) { return std::string(trim_white_space_end(kept)).append(kCutMark); }

// The mark comes on top of the bound, so a cut text can be slightly longer than kMaxLineBytes.
std::string cut_line(std::string text) {
  if (text.size() <= kMaxLineBytes) return text;
  // If a three-byte character starts at 16383, byte 16384 is a continuation byte: `end` steps back
  // to 16383 and the character is dropped whole.
  std::size_t end = kMaxLineBytes;
  // Back to the start of the sequence the bound falls into.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return mark_cut(std::string_view(text).substr(0, end));
}

Result<nlohmann::json> parse_envelope(std::string_view output, std::optional<std::int32_t> exit_code,
                                      const std::vector<std::string>& tail) {
  // Starts as a failure, so text that is not JSON and JSON of the wrong shape take the same path
  // below.
  Result<Envelope> envelope = fail("");
  if (auto doc = JsonDocument::parse(output)) envelope = read_envelope(*doc);

  if (!envelope) {
    // A run that ended with 0 but left no envelope succeeds with null. An absent exit code does
    // not equal 0, so it fails and shows as "?".
    if (exit_code == 0) return nlohmann::json(nullptr);
    const std::string code = exit_code ? std::to_string(*exit_code) : "?";
    // The tail is bounded already: 20 lines, each cut like the message.
    return fail(fmt::format("plctl exited with code {}: {}", code, join_lines(tail)));
  }
  if (envelope->ok) return std::move(envelope->data);

  const nlohmann::json& data = envelope->data;
  if (data.is_object()) {
    if (auto step = data.find("step"); step != data.end() && step->is_string())
      g_last_failed_step.set(step->get<std::string>());
  }
  return fail(envelope->error ? cut_line(std::move(*envelope->error)) : "plctl reported a failure");
}

std::optional<std::string> take_failed_step() { return g_last_failed_step.take(); }

}  // namespace pelorin
