/*
 * Turns a survivor and its reading into a two-element JSON list and back, and answers whether the
 * readings a run holds are finite. The writers in workflow_run.cpp ask this before they produce
 * output, because json_write for a FiniteNumber returns nothing and so cannot refuse a number.
 */
#include "workflow/records/readings.h"

#include <algorithm>

namespace quorvel::workflow {

Result<void> json_read(json::Value value, SurvivorReading& out) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a tuple of size 2"));
  // The message depends on the direction: a list of 1 expects "a tuple of size 2", a list of 3
  // expects "fewer elements in array".
  if (value.size() != 2) {
    return std::unexpected(
        json::invalid_length(value.position(), value.size(),
                             value.size() < 2 ? "a tuple of size 2" : "fewer elements in array"));
  }
  // An error in the survivor returns here; an error in element 1 comes after out.survivor has been
  // filled.
  QV_TRY_VOID(json::read_value(value.element(0), out.survivor));
  return json::read_value(value.element(1), out.reading);
}

void json_write(json::Writer& writer, const SurvivorReading& value) {
  writer.begin_array();
  json::write_value(writer, value.survivor);
  json::write_value(writer, value.reading);
  writer.end_array();
}

// Names each number by hand, so a FiniteNumber added to Intake must be added here too.
bool readings_are_finite(const Intake& intake) {
  return intake.intent_confidence.finite() && intake.intent_margin.finite() &&
         intake.hard.finite() && intake.native_ui.finite() && intake.route_confidence.finite() &&
         intake.check_proves.finite() && intake.confined.finite() && intake.subtle.finite();
}

bool readings_are_finite(const SensorReadings& readings) {
  const auto map_finite = [](const ReadingMap& map) {
    return std::all_of(map.begin(), map.end(),
                       [](const auto& entry) { return entry.second.finite(); });
  };
  return map_finite(readings.new_failure) && map_finite(readings.weakens) &&
         map_finite(readings.weak_tests) && map_finite(readings.wrong_reason) &&
         std::all_of(readings.survivors.begin(), readings.survivors.end(),
                     [](const SurvivorReading& entry) { return entry.reading.finite(); });
}

}  // namespace quorvel::workflow
