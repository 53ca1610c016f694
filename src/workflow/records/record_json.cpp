/*
 * Reads and writes the finite number and the text pair that records share, and keeps a per-thread
 * flag telling whether a stored run is being read. A StoredRunReading sets the flag for its
 * lifetime, and reading_stored_run reports it.
 */
#include "workflow/records/record_json.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::workflow {

Result<void> json_read(json::Value value, FiniteNumber& out) {
  if (!value.is_number()) return std::unexpected(json::invalid_type(value, "f64"));
  out.value = value.as_double();
  // Tested after the assignment, so on refusal out already holds the non-finite value.
  if (!out.finite()) return std::unexpected(json::invalid_value(value, "a finite number"));
  return ok();
}

void json_write(json::Writer& writer, const FiniteNumber& value) { writer.floating(value.value); }

namespace {
// One flag per thread, so a stored read on one thread does not change how another thread reads.
thread_local bool stored_run_reading = false;
}  // namespace

// Keeping the previous value lets guards nest: when an inner one ends, the flag goes back to true,
// not false.
StoredRunReading::StoredRunReading() : outer_(stored_run_reading) { stored_run_reading = true; }
StoredRunReading::~StoredRunReading() { stored_run_reading = outer_; }
bool reading_stored_run() { return stored_run_reading; }

Result<void> json_read(json::Value value, TextPair& out) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a tuple of size 2"));
  if (value.size() != 2) {
    return std::unexpected(
        json::invalid_length(value.position(), value.size(),
                             value.size() < 2 ? "a tuple of size 2" : "fewer elements in array"));
  }
  QV_TRY_VOID(json::read_value(value.element(0), out.first));
  return json::read_value(value.element(1), out.second);
}

void json_write(json::Writer& writer, const TextPair& value) {
  writer.begin_array();
  writer.string(value.first);
  writer.string(value.second);
  writer.end_array();
}

}  // namespace quorvel::workflow
