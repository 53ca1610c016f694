#include "harness/pi/pi_event.h"

namespace quorvel::pi {

Result<void> json_read(json::Value value, Presence& out) {
  out.present = !value.is_null();
  return ok();
}
void json_write(json::Writer& writer, const Presence& value) { writer.boolean(value.present); }

std::string_view pi_event_tag(const PiEvent& event) { return kPiEventTags[event.index()]; }

Result<PiEvent> deserialize_pi_event(std::string_view line) { return json::read<PiEvent>(line); }

}  // namespace quorvel::pi
