/*
 * Reads and writes recovery references through one shared schema, so both directions agree on the
 * tags.
 */
#include "events/context_events.h"

namespace quorvel::events {
namespace {

// Describes the variant inside the struct, so a `Note` gives "kind":"note" beside its own fields.
constexpr auto kReferenceSchema = json::tagged<decltype(ContextRecoveryReference::value)>(
    "ContextRecoveryReference", "kind",
    json::alternative<ContextRecoveryReference::Note>("note", "Note"),
    json::alternative<ContextRecoveryReference::History>("history", "History"));

}  // namespace

Result<void> json_read(json::Value value, ContextRecoveryReference& out) {
  return kReferenceSchema.read(value, out.value);
}

void json_write(json::Writer& writer, const ContextRecoveryReference& value) {
  kReferenceSchema.write(writer, value.value);
}

}  // namespace quorvel::events
