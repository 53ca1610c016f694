/*
 * Turns the list of changed files into shell command lines for the project's coverage and mutation
 * tools; it only builds the text and runs nothing. `build_advisory_commands` first requires that
 * the change involves tests, then adds at most one command for each of the two tools. File names
 * pass through `select_files` and are then shell-quoted, escaped into a grep pattern, or turned
 * into Java class names, depending on what the tool accepts. If no file qualifies for a tool, its
 * command is left out.
 */
#include "workflow/engine/advisory_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "workflow/engine/step_result.h"
#include "workflow/stages/added_tests.h"

namespace quorvel::workflow::engine {
namespace {

constexpr std::array<std::string_view, 8> kScriptEndings = {".ts",  ".tsx", ".js",  ".jsx",
                                                            ".mts", ".cts", ".mjs", ".cjs"};
constexpr std::array<std::string_view, 1> kPythonEndings = {".py"};
constexpr std::array<std::string_view, 1> kRustEndings = {".rs"};
constexpr std::array<std::string_view, 1> kJavaEndings = {".java"};
constexpr std::string_view kJavaRoot = "src/main/java/";
constexpr std::string_view kMavenWrapperCheck = "CI=1 ./mvnw ";

bool has_control_character(std::string_view path) {
  // Bytes below 32 and 127, and the C1 controls U+0080 to U+009F (UTF-8
  // 0xC2 0x80 to 0xC2 0x9F).
  for (std::size_t k = 0; k < path.size(); ++k) {
    const auto c = static_cast<unsigned char>(path[k]);
    if (c < 32 || c == 127) return true;
    if (c == 0xC2 && k + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[k + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Keeps the order of `changed` and stops at `kAdvisoryFilesPerTool` selected files; skipped paths
// do not use up the limit. A path needs an entry of kind "file" in the current state, so deleted
// files drop out, and so do test files, since the tools measure the code under test.
template <std::size_t N>
std::vector<std::string> select_files(const std::vector<std::string>& changed, const AnyJson& state,
                                      const std::array<std::string_view, N>& endings) {
  const auto* files = member(state, "files");
  std::vector<std::string> selected;
  for (const auto& path : changed) {
    if (selected.size() == kAdvisoryFilesPerTool) break;
    const auto* entry = files ? member(*files, path) : nullptr;
    if (!entry || text_member(*entry, "kind") != "file") continue;
    if (stages::looks_like_test_file(path) || has_control_character(path)) continue;
    if (std::none_of(endings.begin(), endings.end(),
                     [&](std::string_view e) { return path.ends_with(e); })) {
      continue;
    }
    selected.push_back(path);
  }
  return selected;
}

std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The fixed words keep the report's header and total lines next to the lines of the chosen files.
// For src/a.py the argument is 'Filename|Name|TOTAL|src/a\.py'.
std::string coverage_filter(const std::vector<std::string>& files) {
  std::string pattern = "Filename|Name|TOTAL";
  for (const auto& file : files) pattern += "|" + regex_escape(file);
  return shell_single_quote(pattern);
}

// Each item starts with a space, so the result can be appended directly to a command.
std::string per_file(const std::vector<std::string>& files, std::string_view option) {
  std::string out;
  for (const auto& file : files) out += fmt::format(" {}={}", option, shell_single_quote(file));
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

std::vector<std::string> java_class_names(const std::vector<std::string>& files) {
  std::vector<std::string> names;
  for (const auto& file : files) {
    if (!file.starts_with(kJavaRoot) || !file.ends_with(".java")) continue;
    // The 5 is the length of ".java": src/main/java/com/example/Foo.java becomes com.example.Foo.
    // Files of a nested module do not start with the root and are skipped above.
    std::string name = file.substr(kJavaRoot.size(), file.size() - kJavaRoot.size() - 5);
    std::replace(name.begin(), name.end(), '/', '.');
    // Names with other characters, such as a hyphen, are dropped. The check must stay this strict
    // because the mutation command inserts the names without quotes.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_';
    });
    if (plain) names.push_back(std::move(name));
  }
  return names;
}

// Uses the wrapper only if one of the project's own checks already runs it, which the state shows
// by a check starting with the wrapper command.
std::string maven_launcher(const AnyJson& state) {
  const auto* sensors = member(state, "project_sensors");
  const auto* checks = sensors ? member(*sensors, "checks") : nullptr;
  if (checks && checks->is_array()) {
    for (const auto& check : *checks) {
      if (check.is_string() && check.get_ref<const std::string&>().starts_with(kMavenWrapperCheck))
        return "./mvnw";
    }
  }
  return "mvn";
}

}  // namespace

// A single quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
// added and the string reopened: it's becomes 'it'\''s'.
std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::vector<std::string> build_advisory_commands(const DeepTools& tools,
                                                 const std::vector<std::string>& changed,
                                                 const AnyJson& state, std::string_view diff) {
  std::vector<std::string> commands;
  const bool touches_tests =
      std::any_of(changed.begin(), changed.end(),
                  [](const std::string& path) { return stages::looks_like_test_file(path); });
  // Without a changed test file or a test added in the diff there is nothing to measure, and the
  // list stays empty.
  if (!touches_tests && stages::collect_added_tests(diff, changed).empty()) return commands;

  const auto coverage = tools.coverage.value_or("");
  const auto mutation = tools.mutation.value_or("");
  if (coverage == "vitest" || coverage == "jest") {
    const auto files = select_files(changed, state, kScriptEndings);
    if (!files.empty() && coverage == "vitest") {
      commands.push_back(
          "CI=1 node_modules/.bin/vitest run --coverage.enabled --coverage.reporter=text "
          "--coverage.reportsDirectory=\"${TMPDIR:-/tmp}/quorvel-coverage-$$\"" +
          per_file(files, "--coverage.include"));
    } else if (!files.empty()) {
      commands.push_back(
          "CI=1 node_modules/.bin/jest --coverage --coverageReporters=text "
          "--coverageDirectory=\"${TMPDIR:-/tmp}/quorvel-coverage-$$\"" +
          per_file(files, "--collectCoverageFrom"));
    }
  } else if (coverage == "pytest-cov") {
    const auto files = select_files(changed, state, kPythonEndings);
    if (!files.empty()) {
      // This report covers the whole directory, so grep narrows it to the chosen files; the script
      // runners above take the files as options instead. The shell expands $$ to its process id,
      // which gives each run its own data file outside the checkout.
      commands.push_back(
          "CI=1 PYTHONDONTWRITEBYTECODE=1 COVERAGE_FILE=\"${TMPDIR:-/tmp}/quorvel-coverage-$$\" "
          "pytest -q -p "
          "no:cacheprovider --cov=. --cov-report=term 2>&1 | grep -E " +
          coverage_filter(files));
    }
  } else if (coverage == "llvm-cov") {
    const auto files = select_files(changed, state, kRustEndings);
    if (!files.empty())
      commands.push_back("CI=1 cargo llvm-cov --summary-only 2>&1 | grep -E " +
                         coverage_filter(files));
  }

  if (mutation == "stryker") {
    const auto files = select_files(changed, state, kScriptEndings);
    if (!files.empty()) {
      // All files go into one quoted, comma-separated argument, unlike the repeated options used
      // elsewhere.
      commands.push_back(fmt::format(
          "node_modules/.bin/stryker run --mutate {} --reporters clear-text --concurrency 2",
          shell_single_quote(joined(files, ","))));
    }
  } else if (mutation == "cargo-mutants") {
    const auto files = select_files(changed, state, kRustEndings);
    if (!files.empty()) {
      std::string args;
      for (const auto& file : files) args += " --file " + shell_single_quote(file);
      commands.push_back(
          "CI=1 cargo mutants --output \"${TMPDIR:-/tmp}/quorvel-mutants-$$\" --timeout 120 --jobs "
          "2" +
          args);
    }
  } else if (mutation == "pit-maven") {
    const auto names = java_class_names(select_files(changed, state, kJavaEndings));
    if (!names.empty()) {
      // The report is read only if Maven succeeds, and only mutants that survived or were never
      // covered are printed.
      commands.push_back(
          fmt::format("CI=1 {} -B -q org.pitest:pitest-maven:mutationCoverage -DtargetClasses={} "
                      "-DoutputFormats=CSV "
                      "-DtimestampedReports=false && grep -hE 'SURVIVED|NO_COVERAGE' "
                      "target/pit-reports/mutations.csv",
                      maven_launcher(state), joined(names, ",")));
    }
  }

  if (coverage == "jacoco-maven") {
    const auto names = java_class_names(select_files(changed, state, kJavaEndings));
    if (!names.empty()) {
      std::string pattern = "^GROUP";
      for (const auto& name : names) {
        const auto dot = name.rfind('.');
        const std::string package = dot == std::string::npos ? std::string() : name.substr(0, dot);
        const std::string type = dot == std::string::npos ? name : name.substr(dot + 1);
        // The commas tie the match to whole package and class columns: com.example.Foo gives
        // ,com\.example,Foo, and so does not match FooBar. A class without a package gives ,,Foo,
        // instead. The ^GROUP part keeps the header row.
        pattern += fmt::format("|,{},{},", regex_escape(package), regex_escape(type));
      }
      commands.push_back(fmt::format(
          "CI=1 {} -B -q test jacoco:report && grep -hE {} target/site/jacoco/jacoco.csv",
          maven_launcher(state), shell_single_quote(pattern)));
    }
  }
  return commands;
}

}  // namespace quorvel::workflow::engine
