/*
 * Checks one operation and its arguments, takes one of four shared permits, then routes the call
 * by the workspace's record: a keyed HTTP request to the service, or a child process spoken to in
 * JSON lines over pipes. The agent's tool enters through answer_corpus_tool_request, which finds
 * the session's workspace and, for get_context, fills gaps from its checkout before the same
 * corpus_call runs. That filling may itself make a corpus_call, so it has to finish before the
 * main call takes its permit. Failures travel as Result values until corpus_tool_answer turns them
 * into text.
 */
#include "team/corpus.h"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <semaphore>
#include <thread>

#include "base/paths.h"
#include "base/text.h"
#include "git/queries.h"
#include "git/unstaged_changes.h"
#include "harness/child_environment.h"
#include "harness/desk.h"
#include "harness/pi/rpc.h"
#include "harness/pi_connection.h"
#include "platform/process/child.h"
#include "projects/team/team_service_http.h"
#include "projects/team/team_service_urls.h"
#include "projects/team/team_standing.h"
#include "projects/workspaces/team_service_records.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"
#include "store/session_index.h"
#include "team/team_members.h"

namespace quorvel::team {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Counted in bytes of the compact JSON, so exactly 16,384 bytes still pass.
constexpr std::size_t kArgumentsLimit = 16'384;
constexpr std::size_t kHostedBodyLimit = 2'097'152;
constexpr std::size_t kHostedErrorLimit = 65'536;
constexpr std::size_t kServerOutputLimit = 2'097'152;
constexpr std::size_t kServerLineLimit = 1'048'576;
// Counts the lines read while waiting for one answer, skipped ones included, so a server that only
// sends notifications cannot hold the call until the watchdog fires.
constexpr int kServerLinesPerResponse = 64;
constexpr std::size_t kTaskChars = 4000;
constexpr std::size_t kChangedPathsLimit = 20;
// The id here has to stay 1, because exchange waits for an answer with that id before it sends
// anything else.
constexpr std::string_view kInitializeLine =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"quorvel","version":"1.0.20"},"protocolVersion":"2024-11-05"}})";
constexpr std::string_view kInitializedLine =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The operation becomes the tool name sent to the local server, so this list is what keeps other
// tools of that server out of reach. corpus_call later refuses three of these names for a local
// index.
constexpr std::array<std::string_view, 8> kOperations = {
    "get_context", "corpus_status", "list_repositories", "search_code",
    "grep_code",   "ask_code",      "trace_code",        "record_context_outcome"};

// A function-local static gives all callers the same semaphore, and its first use constructs it in
// a thread-safe way.
std::counting_semaphore<4>& corpus_permits() {
  static std::counting_semaphore<4> permits(4);
  return permits;
}

bool is_relative_path(const Json& path) {
  if (!path.is_string()) return false;
  const auto& text = path.get_ref<const std::string&>();
  return !text.starts_with('/') && !has_parent_component(text);
}

// Runs before a permit is taken, so a malformed call is refused at once and uses up no slot.
Result<void> check_corpus_arguments(std::string_view operation, const Json& arguments) {
  if (std::find(kOperations.begin(), kOperations.end(), operation) == kOperations.end())
    return fail("Only the workspace index's own operations are available.");
  if (!arguments.is_object() || arguments.dump().size() > kArgumentsLimit)
    return fail("Invalid corpus arguments.");
  if (auto path = arguments.find("path");
      path != arguments.end() && path->is_string() && !is_relative_path(*path))
    return fail("Use a path relative to the selected corpus.");
  if (auto limit = arguments.find("limit"); limit != arguments.end()) {
    const bool whole =
        limit->is_number_integer() && limit->dump().find_first_of(".eE") == std::string::npos;
    // An unsigned value beyond the signed range turns negative here and is refused below:
    // 18446744073709551615 becomes -1. A limit written as 25.0 is a floating-point number, so it
    // is not whole and is refused too.
    const long long value = whole ? limit->get<long long>() : 0;
    if (!whole || value < 1 || value > 50) return fail("Corpus result limit must be 1\u201350.");
  }
  if (auto changed = arguments.find("changedPaths");
      changed != arguments.end() && changed->is_array()) {
    for (const auto& entry : *changed) {
      const auto path = entry.is_object() ? entry.find("path") : entry.end();
      // One bad entry refuses the whole call, and an entry without a path counts as bad. Paths
      // collected from git are therefore filtered by acceptable_changed_path before they are put
      // into the arguments.
      if (!entry.is_object() || path == entry.end() || !is_relative_path(*path))
        return fail("Changed paths are relative to their repository.");
    }
  }
  return ok();
}

// Returns the permit when the call ends, however it ends.
struct Permit {
  // Construct a Permit only after an acquire has succeeded. Built earlier, it would give back a
  // permit that was not taken and let a fifth call run.
  ~Permit() { corpus_permits().release(); }
};

// Picks the message by status first. A body that could not be read arrives as null, which leaves
// the fixed texts and the bare status.
std::string hosted_refusal(long status, const Json& body) {
  const auto message = trimmed_error_body_message(body).value_or("");
  if (status == 401) return std::string(projects::kSignedOut);
  if (status == 422) {
    if (!message.empty())
      return fmt::format("zuf cannot run that search on this corpus: {}", message);
    return "zuf cannot run that search on this corpus. Drop the repository or language filter, or "
           "use search_code in place of grep_code.";
  }
  if ((status == 400 || status == 404 || status == 409) && !message.empty()) {
    std::vector<std::string> notes;
    // Collects the repositories that are behind. An entry with repository "a/b" and state "stale"
    // adds "a/b is stale", while current ones add nothing, so the advice to allow stale results
    // appears only when at least one repository is not current.
    if (auto freshness = body.find("freshness"); freshness != body.end() && freshness->is_array()) {
      for (const auto& entry : *freshness)
        if (auto note = freshness_note(entry)) notes.push_back(*note);
    }
    if (notes.empty()) return fmt::format("zuf refused: {}", message);
    return fmt::format(
        "zuf refused: {} ({}). Ask again with \"freshness\": \"allow_stale\" to read what is "
        "indexed, "
        "and say which repository is behind.",
        message, fmt::join(notes, ", "));
  }
  return fmt::format(
      "zuf corpus query failed ({}). Check membership, corpus permissions and plan limits.",
      status);
}

// Lines of the server's output, within the output and line limits.
class ServerOutput {
 public:
  explicit ServerOutput(process::PipeReader reader) : reader_(std::move(reader)) {}

  // None at the end of the output.
  Result<std::optional<std::string>> next_line() {
    // Serves whole lines from the buffer first and reads more only when it holds no newline. One
    // read can bring several lines, and the rest wait in the buffer for the next call.
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        // The newline counts towards the limit, so the longest accepted line is 1,048,575 bytes
        // plus its newline.
        if (end + 1 > kServerLineLimit) return fail("Corpus response is too large.");
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return checked(std::move(line));
      }
      if (buffer_.size() >= kServerLineLimit) return fail("Corpus response is too large.");
      if (ended_) {
        // A last line without a newline is still handed out once. The exchange empties the buffer,
        // so the call after that reports the end.
        if (buffer_.empty()) return std::optional<std::string>();
        return checked(std::exchange(buffer_, {}));
      }
      char chunk[16384];
      const std::size_t room = kServerOutputLimit - read_;
      // Once 2,097,152 bytes have been read over the life of the process, the output is treated as
      // if it had ended there. A line cut off at that point is still returned and will usually
      // fail to parse.
      if (room == 0) {
        ended_ = true;
        continue;
      }
      auto got = reader_.read(std::span<char>(chunk, std::min(sizeof chunk, room)));
      if (!got) return fail(got.error());
      if (*got == 0) {
        ended_ = true;
        continue;
      }
      read_ += *got;
      buffer_.append(chunk, *got);
    }
  }

 private:
  static Result<std::optional<std::string>> checked(std::string line) {
    // Checked before parsing, because the JSON parser would merely discard a line with broken
    // encoding, and the caller would skip it as noise and go on waiting.
    if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(line));
  }
  process::PipeReader reader_;
  std::string buffer_;
  // Total bytes read so far, not the size of the buffer; it does not go down when lines are taken
  // out.
  std::size_t read_ = 0;
  bool ended_ = false;
};

Result<Json> read_corpus_response(ServerOutput& output, std::uint64_t expected_id) {
  for (int lines = 0; lines < kServerLinesPerResponse; ++lines) {
    auto line = QV_TRY(output.next_line());
    if (!line) return fail("The corpus server closed before answering.");
    auto value = Json::parse(*line, nullptr, false);
    // Skips whatever is not the awaited answer: log text on the output, notifications without an
    // id, and answers to other ids. The id must be an unsigned number, so "1" as a string does not
    // match.
    if (value.is_discarded() || !value.is_object()) continue;
    auto id = value.find("id");
    if (id == value.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() != expected_id)
      continue;
    if (auto error = value.find("error"); error != value.end()) {
      const Json message =
          error->is_object() && error->contains("message") ? (*error)["message"] : Json();
      // The message is dumped as JSON, so text appears in quotes, and an error without a message
      // reads "null".
      return fail(fmt::format("Corpus server error: {}", message.dump()));
    }
    auto result = value.find("result");
    // An answer without a result is a success with a null value, not a failure.
    return result == value.end() ? Json() : *result;
  }
  return fail("Corpus server sent too many notifications.");
}

// Resolves links and dots against the real file system, so it fails when the path no longer
// exists.
Result<std::string> canonical_text(const std::string& stored) {
  std::error_code error;
  const fs::path canonical = fs::canonical(stored, error);
  if (error) return fail(error.message());
  return canonical.string();
}

// A server that has already left closes its input: the write then fails
// with a broken pipe, which says no more than that it left.
Result<void> send_corpus_line(process::PipeWriter& input, std::string line) {
  line += '\n';
  auto written = input.write_all(line);
  // Gives a broken pipe the same wording that read_corpus_response uses at the end of the output,
  // so the user sees one message whichever side notices first.
  if (!written && written.error().os_error() == EPIPE)
    return fail("The corpus server closed before answering.");
  return written;
}

// The order is the protocol's handshake: initialize, wait for its answer, announce readiness, and
// only then call the tool. The first answer's content is dropped, but an error in it ends the
// exchange.
Result<Json> exchange(process::PipeWriter& input, ServerOutput& output, std::string_view operation,
                      const Json& arguments) {
  QV_TRY_VOID(send_corpus_line(input, std::string(kInitializeLine)));
  (void)QV_TRY(read_corpus_response(output, 1));
  QV_TRY_VOID(send_corpus_line(input, std::string(kInitializedLine)));
  Json call{{"id", 2},
            {"jsonrpc", "2.0"},
            {"method", "tools/call"},
            {"params", Json{{"arguments", arguments}, {"name", operation}}}};
  QV_TRY_VOID(send_corpus_line(input, call.dump()));
  Json result = QV_TRY(read_corpus_response(output, 2));
  // A tool can fail inside a successful answer. This flag is the only sign of that, and without
  // the test the failure text would pass as a search result.
  if (result.is_object() && result.value("isError", Json()) == Json(true)) {
    const Json content = result.contains("content") ? result["content"] : Json();
    return fail(fmt::format("Corpus query failed: {}", content.dump()));
  }
  return result;
}

// Kills the child when the exchange outlives its limit.
class Watchdog {
 public:
  Watchdog(process::Child& child, std::chrono::milliseconds limit)
      : thread_([this, &child, limit] {
          std::unique_lock hold(mutex_);
          // The predicate covers both a wake-up without cause and a finish() that came before the
          // thread began to wait. The kill runs with the mutex held, so finish() cannot return
          // halfway through it.
          if (!done_changed_.wait_for(hold, limit, [this] { return done_; })) {
            fired_ = true;
            (void)child.kill_group();
          }
        }) {}
  ~Watchdog() { finish(); }
  // True when the limit passed first.
  bool finish() {
    {
      std::lock_guard hold(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    // Joining before fired_ is read makes the answer final. A second call, as from the destructor
    // after an explicit finish(), finds nothing to join and returns the same value.
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool fired_ = false;
  // Declared last on purpose: members are built in order, and the thread uses the mutex, the
  // condition and both flags as soon as it starts.
  std::thread thread_;
};

// A failed command and one that prints nothing both give an empty string, which callers take as
// "not known".
std::string trimmed_git(const fs::path& dir, const git::Args& args) {
  auto output = git::run_git_text(dir, args);
  return output ? std::string(text::trim(*output)) : std::string();
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && projects::ascii_lower(a) == projects::ascii_lower(b);
}

// Returns the name in the spelling of the filter or the index, not that of the git remote: for a
// remote "Owner/Repo" and an indexed "owner/repo" it gives "owner/repo". None means the changed
// paths should be left out.
std::optional<std::string> indexed_repository_name(const TeamContext& context,
                                                   const Json& arguments,
                                                   std::string_view repository,
                                                   std::string_view workspace_id) {
  if (auto filter = arguments.find("repositories");
      filter != arguments.end() && filter->is_array()) {
    for (const auto& name : *filter)
      if (name.is_string() && ascii_equal_ignoring_case(name.get<std::string>(), repository))
        return name.get<std::string>();
    // When the call is limited to other repositories, changes in this one do not concern it, so
    // the index is not asked at all.
    return std::nullopt;
  }
  // This takes a permit of its own. A caller that already held one could, with four such calls at
  // once, wait the full five seconds and get no status.
  auto status = corpus_call(context, workspace_id, "corpus_status", Json::object(), false);
  if (!status || !status->is_object()) return std::nullopt;
  const Json result = status->value("result", Json());
  if (!result.is_object() || !result.contains("repositories") || !result["repositories"].is_array())
    return std::nullopt;
  for (const auto& entry : result["repositories"]) {
    if (!entry.is_object()) continue;
    auto name = entry.find("repository");
    if (name != entry.end() && name->is_string() &&
        ascii_equal_ignoring_case(name->get<std::string>(), repository))
      return name->get<std::string>();
  }
  return std::nullopt;
}

// Stricter than is_relative_path: it also refuses backslashes, empty paths and paths over 400
// bytes. A path that fails is dropped, so one odd file name does not cost the whole call.
bool acceptable_changed_path(std::string_view path) {
  return !path.empty() && path.size() <= 400 && path.find('\\') == std::string_view::npos &&
         !path.starts_with('/') && !has_parent_component(path);
}

Result<Json> run_tool_request(const TeamContext& context, std::string_view session_id,
                              const Json& request) {
  auto row = QV_TRY(store::session_index().find_session_item(session_id));
  if (!row) return fail("Session no longer exists");
  const std::string workspace_id =
      QV_TRY(projects::workspace_id_of_project(context.env, row->project_path));
  const auto operation_member = request.find("operation");
  // A missing or non-text operation becomes an empty name, which check_corpus_arguments then
  // refuses with its usual message.
  const std::string operation = operation_member != request.end() && operation_member->is_string()
                                    ? operation_member->get<std::string>()
                                    : std::string();
  Json arguments = request.contains("arguments") ? request["arguments"] : Json::object();
  // The arguments have to be an object here, since completing them assigns members. Anything else
  // goes on unchanged and is refused by the argument check.
  if (operation == "get_context" && arguments.is_object())
    complete_context_arguments(context, arguments, *row, workspace_id);
  return corpus_call(context, workspace_id, operation, arguments, !row->harness.is_pi_sandbox());
}

}  // namespace

bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    // Splits at both kinds of slash and compares whole pieces, so "a/../b" and "a\..\b" are caught
    // while "a..b" is allowed.
    const auto end = path.find_first_of("/\\", start);
    const auto piece =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> freshness_note(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto state = entry.find("state");
  if (state != entry.end() && state->is_string() && state->get<std::string>() == "current")
    return std::nullopt;
  auto repository = entry.find("repository");
  if (repository == entry.end() || !repository->is_string()) return std::nullopt;
  // A missing or non-text state is reported as "unknown" instead of being taken for current.
  const std::string state_text = state != entry.end() && state->is_string()
                                     ? state->get<std::string>()
                                     : std::string("unknown");
  return fmt::format("{} is {}", repository->get<std::string>(), state_text);
}

std::optional<std::string> github_repository_of_remote(std::string_view url) {
  constexpr std::array<std::string_view, 4> kPrefixes = {
      "https://github.com/", "http://github.com/", "git@github.com:", "ssh://git@github.com/"};
  std::string_view rest;
  bool matched = false;
  for (auto prefix : kPrefixes) {
    if (url.starts_with(prefix)) {
      rest = url.substr(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // Trailing slashes have been removed by now, so a remote ending in "owner/name.git/" also gives
  // "owner/name".
  if (rest.ends_with(".git")) rest.remove_suffix(4);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto owner = rest.substr(0, slash);
  const auto name = rest.substr(slash + 1);
  // A slash is not among the allowed characters, so an address with a further path segment after
  // the name is refused, not shortened.
  const auto part_ok = [](std::string_view part) {
    return !part.empty() && part != "." && part != ".." &&
           std::all_of(part.begin(), part.end(), [](char c) {
             return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
           });
  };
  if (!part_ok(owner) || !part_ok(name)) return std::nullopt;
  return fmt::format("{}/{}", owner, name);
}

Result<Json> corpus_call(const TeamContext& context, std::string_view workspace_id,
                         std::string_view operation, const Json& arguments, bool private_memory) {
  QV_TRY_VOID(check_corpus_arguments(operation, arguments));
  // The permit is held until the back end has answered, which for the hosted index can take up to
  // the request's 90 seconds. Waiting callers give up after five.
  if (!corpus_permits().try_acquire_for(std::chrono::seconds(5)))
    return fail("Code search is busy. Try again shortly.");
  Permit permit;
  const projects::Workspace workspace = QV_TRY(projects::find_workspace(context.env, workspace_id));
  // The shared corpus wins over a local connection. A workspace that shares but is signed out gets
  // an error here and does not fall back to its local index.
  if (workspace.shared_corpus) {
    if (!workspace.nimbra)
      return fail("Sign this workspace in to zuf in Settings \u2192 Team to search its corpus.");
    return hosted_corpus_call(context, workspace_id, workspace, operation, arguments,
                              private_memory);
  }
  if (operation == "get_context" || operation == "trace_code" ||
      operation == "record_context_outcome")
    return fail(fmt::format(
        "{} needs the workspace's zuf index, and this workspace searches a local CocoIndex. Use "
        "search_code.",
        operation));
  if (!workspace.corpus)
    return fail(
        "No CocoIndex connection in this workspace. Open Settings \u2192 Team \u2192 Code search.");
  return local_corpus_call(workspace_id, workspace, *workspace.corpus, operation, arguments);
}

// Expects workspace.nimbra to be set, as corpus_call has checked; it is dereferenced without a
// further test.
Result<Json> hosted_corpus_call(const TeamContext& context, std::string_view workspace_id,
                                const projects::Workspace& workspace, std::string_view operation,
                                const Json& arguments, bool private_memory) {
  const auto& connection = *workspace.nimbra;
  auto key = QV_TRY(projects::workspace_credentials(context.env, workspace_id,
                                                    projects::connection_key_name(connection)));
  if (!key) return fail(std::string(kReconnectCorpus));
  const bool outcome = operation == "record_context_outcome";
  // An outcome is posted as the bare arguments to its own address. Other operations are wrapped
  // with their name and the organization and share the query address.
  const Json body = outcome ? arguments
                            : Json{{"arguments", arguments},
                                   {"operation", operation},
                                   {"organizationId", connection.organization_id}};
  auto url = QV_TRY(projects::nimbra_vault_url(connection.base_url, connection.corpus_id,
                                               outcome ? "corpus/outcomes" : "corpus/query"));
  http::Request request = keyed_request("POST", std::move(url), *key);
  request.headers.emplace_back("x-quorvel-memory", private_memory ? "private-v1" : "workspace-v1");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  request.time_limit = std::chrono::seconds(90);
  request.body_limit = kHostedBodyLimit;
  auto response = QV_TRY(projects::send_team_request(request));
  if (response.status >= 200 && response.status <= 299) {
    Json reply = QV_TRY(projects::read_body_limited(response, kHostedBodyLimit));
    return Json{
        {"result", std::move(reply)}, {"workspace", workspace.name}, {"workspaceId", workspace_id}};
  }
  auto read = projects::read_body_limited(response, kHostedErrorLimit);
  return fail(hosted_refusal(response.status, read ? *read : Json()));
}

Result<Json> local_corpus_call(std::string_view workspace_id, const projects::Workspace& workspace,
                               const projects::CorpusConnection& corpus, std::string_view operation,
                               const Json& arguments, const LocalCorpusLimits& limits) {
  // Each stored path must still be its own canonical form. If a folder on the way has since been
  // replaced by a link, the result differs and nothing is started, so the server does not run on a
  // place the user did not choose.
  for (const std::string* stored : {&corpus.root, &corpus.state_dir, &corpus.command}) {
    const std::string canonical = QV_TRY(canonical_text(*stored));
    if (canonical != *stored)
      return fail("The corpus paths changed. Reconfigure this workspace's connection.");
  }
  const auto home = paths::user_home_dir();
  if (!home) return fail("Home directory unavailable");
  const char* inherited = std::getenv("PATH");
  // Starts from an empty environment, so the server sees only the variables set here and not those
  // of the application.
  process::Environment environment = process::Environment::empty();
  environment.set("HOME", home->string())
      .set("PATH",
           harness::agent_child_path(
               corpus.command, inherited ? std::optional<std::string>(inherited) : std::nullopt,
               harness::ExecutableLocations::of_process()))
      .set("COCOINDEX_WORKSPACE_ROOT", corpus.root)
      .set("COCOINDEX_WORKSPACE_STATE", corpus.state_dir)
      .set("TOVASK_CODE_ROOT", corpus.root)
      .set("TOVASK_COCOINDEX_STATE_ROOT", corpus.state_dir)
      .set("COCOINDEX_DISABLE_USAGE_TRACKING", "1")
      .set("DO_NOT_TRACK", "1");
  process::Command command(corpus.command);
  command.args(corpus.args)
      .current_dir(corpus.root)
      .environment(std::move(environment))
      .standard_input(process::Stdio::pipe)
      .standard_output(process::Stdio::pipe)
      .standard_error(process::Stdio::null);
  auto spawned = process::spawn(command);
  if (!spawned)
    return fail(fmt::format("Could not start the corpus server: {}", spawned.error().text()));
  process::Child child = std::move(*spawned);
  auto input = child.take_stdin();
  if (!input) return fail("Corpus stdin unavailable");
  auto reader = child.take_stdout();
  if (!reader) return fail("Corpus stdout unavailable");
  ServerOutput output(std::move(*reader));
  // Declared after the child, so on leaving it is destroyed first, and its thread is joined while
  // the child it refers to still exists.
  Watchdog watchdog(child, limits.exchange);
  auto result = exchange(*input, output, operation, arguments);
  // Asked before the result is looked at: a killed server makes the exchange fail as "closed
  // before answering", which would hide the real cause. An answer that came just as the limit
  // passed is given up as well.
  if (watchdog.finish()) return fail(std::string(kCorpusServerTimedOut));
  // Closing the input tells the server that no more requests will come, so it can leave by itself
  // within the exit limit. The outcome of the wait does not change the answer already received.
  input->close();
  (void)child.wait_for(limits.exit);
  if (!result) return fail(result.error());
  return Json{{"corpusRoot", corpus.root},
              {"result", std::move(*result)},
              {"workspace", workspace.name},
              {"workspaceId", workspace_id}};
}

// Keeps values the agent gave and adds only what is missing, except that a blank task counts as
// missing. Each step that finds nothing simply returns, so the call goes ahead with fewer hints.
void complete_context_arguments(const TeamContext& context, Json& arguments,
                                const store::SessionIndexItem& row, std::string_view workspace_id) {
  auto task = arguments.find("task");
  const bool has_task = task != arguments.end() && task->is_string() &&
                        !text::trim(task->get_ref<const std::string&>()).empty();
  if (!has_task) {
    const std::string_view title = text::trim(row.title);
    if (!title.empty()) arguments["task"] = std::string(text::take_chars(title, kTaskChars));
  }
  if (!arguments.contains("freshness")) arguments["freshness"] = "allow_stale";
  // A sandboxed session stops here, before any git command runs in its folder.
  if (row.harness.is_pi_sandbox() || arguments.contains("changedPaths")) return;
  const fs::path checkout = row.cwd;
  const auto repository =
      github_repository_of_remote(trimmed_git(checkout, {"remote", "get-url", "origin"}));
  if (!repository) return;
  auto base = git::default_base_branch(checkout);
  if (!base || !*base) return;
  // Comparing from the merge base leaves out what others have added to the base branch since this
  // branch began.
  const std::string merge_base = trimmed_git(checkout, {"merge-base", "HEAD", **base});
  if (merge_base.empty()) return;
  // With a single commit given, git compares it with the working tree, so uncommitted edits to
  // tracked files count. New files are filtered out, and a renamed file appears under its new
  // name. The -z form keeps unusual names unquoted.
  auto listed = git::run_git_text(
      checkout, {"diff", "--name-only", "-z", "--diff-filter=MR", "--end-of-options", merge_base});
  if (!listed) return;
  std::vector<std::string> paths_changed;
  for (auto piece : git::nul_separated_pieces(*listed)) {
    if (!acceptable_changed_path(piece)) continue;
    paths_changed.emplace_back(piece);
    if (paths_changed.size() == kChangedPathsLimit) break;
  }
  if (paths_changed.empty()) return;
  // Done last because it may query the index, which is wasted effort when no path has changed.
  const auto name = indexed_repository_name(context, arguments, *repository, workspace_id);
  if (!name) return;
  Json changed = Json::array();
  for (auto& path : paths_changed)
    changed.push_back(Json{{"path", std::move(path)}, {"repository", *name}});
  arguments["changedPaths"] = std::move(changed);
}

std::string corpus_tool_answer(const TeamContext& context, std::string_view session_id,
                               const Json& request) {
  auto answered = run_tool_request(context, session_id, request);
  // The agent gets text in either case; the fixed prefix is what tells a failure from an answer.
  if (!answered) return fmt::format("{}{}", kCorpusUnavailablePrefix, answered.error().text());
  return answered->dump();
}

void answer_corpus_tool_request(const TeamContext& context, std::string_view session_id,
                                const std::string& request_id, const Json& request,
                                const std::shared_ptr<harness::PiConnection>& connection) {
  const std::string value = corpus_tool_answer(context, session_id, request);
  // Without a connection the request has still been carried out; only the reply is dropped.
  if (connection)
    (void)pi::send_pi_line(connection->rpc(),
                           harness::extension_ui_response_line(request_id, value));
}

}  // namespace quorvel::team
