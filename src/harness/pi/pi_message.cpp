/*
 * Reader and writer functions for three types that have no record schema in the header, plus the
 * entry point that reads a compaction outcome through its schema.
 */
#include "harness/pi/pi_message.h"

namespace quorvel::pi {

Result<void> json_read(json::Value, Skipped&) { return ok(); }
void json_write(json::Writer& writer, const Skipped&) { writer.null(); }

Result<void> json_read(json::Value value, Number& out) {
  if (!value.is_number()) return std::unexpected(json::invalid_type(value, "f64"));
  out.value = value.as_double();
  return ok();
}
void json_write(json::Writer& writer, const Number& value) { writer.floating(value.value); }

Result<void> json_read(json::Value value, Content& out) {
  out.blocks.clear();
  if (value.is_string()) {
    out.blocks.push_back(block::Text{std::string(value.string())});
    return ok();
  }
  if (value.is_array()) {
    const std::size_t count = value.size();
    out.blocks.reserve(count);
    // One unreadable block ends the loop early, so the counts differ and the array fails as a
    // whole: of 3 elements with a bad second, one block is held, then cleared. An empty array
    // passes.
    for (std::size_t i = 0; i < count; ++i) {
      ContentBlock content_block;
      if (!json::read_value(value.element(i), content_block)) break;
      out.blocks.push_back(std::move(content_block));
    }
    if (out.blocks.size() == count) return ok();
    out.blocks.clear();
  }
  return std::unexpected(
      json::error_at(value.position(), "data did not match any variant of untagged enum Content"));
}

void json_write(json::Writer& writer, const Content& value) {
  // Writes the block list, so content read from a plain string comes back as an array.
  json::write_value(writer, value.blocks);
}

Result<CompactionResult> read_compaction_result(json::Value value) {
  CompactionResult result;
  QV_TRY_VOID(json::read_value(value, result));
  return result;
}

}  // namespace quorvel::pi
