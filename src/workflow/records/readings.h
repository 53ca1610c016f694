// Readings a run carries: the intake's reading of the start, the readings
// taken after steps, failure marks and the deeper-check commands. Numbers
// are finite readings (record_json.h); every key is written.
//
// Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "workflow/records/record_json.h"

namespace quorvel::workflow {

// Every number starts at 0, so a default Intake counts as finite. A new FiniteNumber member needs
// an entry in the schema below and in readings_are_finite, which lists the members one by one.
struct Intake {
  std::string intent;
  FiniteNumber intent_confidence;
  FiniteNumber intent_margin;
  FiniteNumber hard;
  std::string hard_signal;
  FiniteNumber native_ui;
  std::string route;
  FiniteNumber route_confidence;
  std::vector<std::string> constraints;
  FiniteNumber check_proves;
  FiniteNumber confined;
  FiniteNumber subtle;
  std::string model;
  friend bool operator==(const Intake&, const Intake&) = default;
};
// Records that lack "intentMargin", "constraints", "checkProves", "confined" or "subtle" still
// read, with the default in place; the other keys must be there. The order of the fields is also
// their order in the written text and their position in the array form, so inserting one in the
// middle shifts the meaning of every later element.
constexpr auto json_schema(json::For<Intake>) {
  using I = Intake;
  return json::record<I>(
             "Intake", json::required("intent", &I::intent),
             json::required("intentConfidence", &I::intent_confidence),
             json::defaulted("intentMargin", &I::intent_margin), json::required("hard", &I::hard),
             json::required("hardSignal", &I::hard_signal),
             json::required("nativeUi", &I::native_ui), json::required("route", &I::route),
             json::required("routeConfidence", &I::route_confidence),
             json::defaulted("constraints", &I::constraints),
             json::defaulted("checkProves", &I::check_proves),
             json::defaulted("confined", &I::confined), json::defaulted("subtle", &I::subtle),
             json::required("model", &I::model))
      .stored_array_form();
}

struct BlockKind {
  std::string kind;
  FiniteNumber confidence;
  FiniteNumber retry;
  FiniteNumber human;
  friend bool operator==(const BlockKind&, const BlockKind&) = default;
};
// No key has a fallback, so an object without "retry" is an error and not a retry of 0.
constexpr auto json_schema(json::For<BlockKind>) {
  return json::record<BlockKind>("BlockKind", json::required("kind", &BlockKind::kind),
                                 json::required("confidence", &BlockKind::confidence),
                                 json::required("retry", &BlockKind::retry),
                                 json::required("human", &BlockKind::human))
      .stored_array_form();
}

// Checked for finiteness in run_readings_finite, like BlockKind, and only when the run holds one.
struct VerifyReading {
  FiniteNumber overclaims;
  FiniteNumber unfinished;
  friend bool operator==(const VerifyReading&, const VerifyReading&) = default;
};
// Both numbers must be present; a missing one is never taken as 0.
constexpr auto json_schema(json::For<VerifyReading>) {
  return json::record<VerifyReading>("VerifyReading",
                                     json::required("overclaims", &VerifyReading::overclaims),
                                     json::required("unfinished", &VerifyReading::unfinished))
      .stored_array_form();
}

// Equality covers all three members, so two marks with the same kind and key but a different "at"
// are different marks. "at" is an integer and needs no finiteness check.
struct FailureMark {
  std::string kind;
  std::string key;
  std::uint64_t at = 0;
  friend bool operator==(const FailureMark&, const FailureMark&) = default;
};
constexpr auto json_schema(json::For<FailureMark>) {
  return json::record<FailureMark>("FailureMark", json::required("kind", &FailureMark::kind),
                                   json::required("key", &FailureMark::key),
                                   json::required("at", &FailureMark::at))
      .stored_array_form();
}

// Each command can be absent without the other, and an absent command differs from an empty one.
struct DeepTools {
  std::optional<std::string> coverage;
  std::optional<std::string> mutation;
  friend bool operator==(const DeepTools&, const DeepTools&) = default;
};
// Neither field asks for omit_when_none, as "poolExtension" in the run does, so an absent command
// still has its key written.
constexpr auto json_schema(json::For<DeepTools>) {
  return json::record<DeepTools>("DeepTools", json::optional("coverage", &DeepTools::coverage),
                                 json::optional("mutation", &DeepTools::mutation))
      .stored_array_form();
}

// "at" is text here, while in FailureMark it is an integer.
struct Survivor {
  std::string at;
  std::string change;
  friend bool operator==(const Survivor&, const Survivor&) = default;
};
constexpr auto json_schema(json::For<Survivor>) {
  return json::record<Survivor>("Survivor", json::required("at", &Survivor::at),
                                json::required("change", &Survivor::change))
      .stored_array_form();
}

// [Survivor, reading]
struct SurvivorReading {
  // The survivor is element 0 of the list and the reading element 1. That order is fixed by the
  // two functions below and not by a schema, so they must change together.
  Survivor survivor;
  FiniteNumber reading;
  friend bool operator==(const SurvivorReading&, const SurvivorReading&) = default;
};
// Accepts a list of exactly two elements; an object with "survivor" and "reading" keys is refused
// as the wrong type.
Result<void> json_read(json::Value value, SurvivorReading& out);
void json_write(json::Writer& writer, const SurvivorReading& value);

using ReadingMap = std::map<std::string, FiniteNumber>;

// The maps keep their keys sorted, so the order of insertion does not affect equality or output.
// The survivors are a list: the same two entries in swapped order compare unequal.
struct SensorReadings {
  ReadingMap new_failure{};
  ReadingMap weakens{};
  std::vector<SurvivorReading> survivors{};
  ReadingMap weak_tests{};
  ReadingMap wrong_reason{};
  friend bool operator==(const SensorReadings&, const SensorReadings&) = default;
};
// An empty object reads as five empty collections. These keys are spelled with underscores, unlike
// the camel-case keys of Intake, and must match stored records exactly.
constexpr auto json_schema(json::For<SensorReadings>) {
  using R = SensorReadings;
  return json::record<R>("SensorReadings", json::defaulted("new_failure", &R::new_failure),
                         json::defaulted("weakens", &R::weakens),
                         json::defaulted("survivors", &R::survivors),
                         json::defaulted("weak_tests", &R::weak_tests),
                         json::defaulted("wrong_reason", &R::wrong_reason))
      .stored_array_form();
}

// Whether every reading is finite, so that the record can be written.
bool readings_are_finite(const Intake& intake);
// Covers the four maps and the reading of each survivor; empty collections count as finite. It
// takes a reference, so a caller with an optional must test that it holds a value first.
bool readings_are_finite(const SensorReadings& readings);

}  // namespace quorvel::workflow
