#include "harness/pi/pi_event.h"

#include "base/json_position.h"

namespace quorvel::pi {

Result<void> json_read(json::Value value, Presence& out) {
  out.present = !value.is_null();
  return ok();
}
void json_write(json::Writer& writer, const Presence& value) { writer.boolean(value.present); }

std::string_view pi_event_tag(const PiEvent& event) { return kPiEventTags[event.index()]; }

namespace {

// Whether the object itself reads: an object with one "type" member, a text.
bool object_reads(json::Value root) {
  if (!root.is_object()) return false;
  std::size_t tags = 0;
  bool text = false;
  for (std::size_t m = 0; m < root.size(); ++m) {
    if (root.key(m) != "type") continue;
    ++tags;
    text = root.member_value(m).is_string();
  }
  return tags == 1 && text;
}

// A fault of the object itself carries its position; a payload field's
// fault is the reader's message alone.
Result<void> read_event(json::Value root, void* out) {
  auto read = json::read_value(root, *static_cast<PiEvent*>(out));
  if (!read && object_reads(root)) return std::unexpected(json::without_position(read.error()));
  return read;
}

}  // namespace

Result<PiEvent> deserialize_pi_event(std::string_view line) {
  PiEvent event;
  QV_TRY_VOID(json::detail::with_document(line, read_event, &event));
  return event;
}

}  // namespace quorvel::pi
