// The configuration texts a session's `pi` gets at launch: context storage,
// workspace memory (against a scripted hosted memory) and the MCP list.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "harness/context_storage.h"
#include "harness/mcp_servers.h"
#include "harness/memory_config.h"
#include "harness/orchestration_prompt.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using json = nlohmann::json;
using testing::TempDir;

// Sets just the four fields these tests depend on. The default `created` lets a row be placed by
// its `modified` time alone.
store::SessionIndexItem row(std::string id, std::string project, std::string modified,
                            std::string created = "2026-01-01T00:00:00Z") {
  store::SessionIndexItem item;
  item.session_id = std::move(id);
  item.project_path = std::move(project);
  item.modified = std::move(modified);
  item.created = std::move(created);
  return item;
}

TEST(ContextStorage, ListsTheProjectsHistoryNewestFirstAndAtMost200) {
  std::filesystem::path home = "/home/u/.quorvel";
  // `b`, `a` and `c` share one `modified` time, so `created` puts `c` first. `a` and `b` tie there
  // too and come out by id, although `b` is given first. `other` is the newest row but belongs to
  // another project, and `bad/id` is left out because of its id.
  std::vector<store::SessionIndexItem> rows = {
      row("b", "/repo", "2026-03-01T00:00:00Z", "2026-01-02T00:00:00Z"),
      row("a", "/repo", "2026-03-01T00:00:00Z", "2026-01-02T00:00:00Z"),
      row("c", "/repo", "2026-03-01T00:00:00Z", "2026-01-03T00:00:00Z"),
      row("new", "/repo", "2026-04-01T00:00:00Z"),
      row("other", "/repo2", "2026-05-01T00:00:00Z"),
      row("bad/id", "/repo", "2026-02-01T00:00:00Z"),
  };
  // The two flags at the end are read separately: the first one set turns `projectNotesWritable`
  // off, the second becomes `enabled`. The `plan` call below flips both.
  auto text = context_storage_config(home, rows, {"task-1", "/repo", false, true});
  ASSERT_TRUE(text) << text.error().chain();
  auto config = json::parse(*text);
  // No path or id used here has a space in it, so a single space would mean the JSON was not
  // written compactly.
  EXPECT_EQ(text->find(' '), std::string::npos);
  std::vector<std::string> keys;
  // Plain `json` keeps its keys sorted, which would hide the order they were written in. Parsing
  // again as `ordered_json` keeps the order of the text.
  auto ordered = nlohmann::ordered_json::parse(*text);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"taskId", "notesDir", "projectNotesDir",
                                            "projectNotesWritable", "projectHistoryAvailable",
                                            "sessionFile", "childSessionDir", "historyFiles",
                                            "enabled", "historyPartial"}));
  EXPECT_EQ(config["historyFiles"],
            json({"/home/u/.quorvel/pi_sessions/new.jsonl", "/home/u/.quorvel/pi_sessions/c.jsonl",
                  "/home/u/.quorvel/pi_sessions/a.jsonl", "/home/u/.quorvel/pi_sessions/b.jsonl"}));
  EXPECT_EQ(config["taskId"], "task-1");
  EXPECT_EQ(config["notesDir"], "/home/u/.quorvel/context/task-1/notes");
  // The project's folder is named by 64 hex digits derived from `/repo`, not by the path itself.
  // The first 12 of them are the ones `legacy_memory_prefix` gives for the same path.
  EXPECT_EQ(config["projectNotesDir"],
            "/home/u/.quorvel/context/projects/"
            "816fc349d3faebf805d1bed70fce7e14754cad5251c77dda31c414ee961a0bdd/notes");
  EXPECT_EQ(config["sessionFile"], "/home/u/.quorvel/pi_sessions/task-1.jsonl");
  EXPECT_EQ(config["childSessionDir"], "/home/u/.quorvel/context/task-1/agents");
  EXPECT_EQ(config["projectNotesWritable"], true);
  EXPECT_EQ(config["projectHistoryAvailable"], true);
  EXPECT_EQ(config["enabled"], true);
  // Rows dropped for their project or their id do not make the history partial; the 200-file limit
  // does, as the loop below checks.
  EXPECT_EQ(config["historyPartial"], false);

  auto plan = json::parse(*context_storage_config(home, rows, {"task-1", "/repo", true, false}));
  EXPECT_EQ(plan["projectNotesWritable"], false);
  EXPECT_EQ(plan["enabled"], false);

  // Both sides of the limit: 200 rows all fit and are not partial, while 201 still give 200 files
  // but set `historyPartial`.
  for (std::size_t count : {200u, 201u}) {
    std::vector<store::SessionIndexItem> many;
    for (std::size_t i = 0; i < count; ++i) {
      // A higher `i` is a later time: 200 becomes `00:03:20`. The last row made is therefore the
      // newest and has to come first, `s199` for 200 rows and `s200` for 201.
      many.push_back(row(fmt::format("s{:03}", i), "/repo",
                         fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60)));
    }
    auto cut = json::parse(*context_storage_config(home, many, {"t", "/repo", false, true}));
    EXPECT_EQ(cut["historyFiles"].size(), 200u) << count;
    EXPECT_EQ(cut["historyPartial"], count == 201) << count;
    EXPECT_EQ(cut["historyFiles"][0],
              fmt::format("/home/u/.quorvel/pi_sessions/s{:03}.jsonl", count - 1));
  }

  // The task id becomes part of file and folder paths, so an empty id, one with a slash and one
  // with a space are each refused with the same error, and no configuration is made.
  for (const char* bad : {"", "abc/def", "a b"}) {
    auto refused = context_storage_config(home, rows, {bad, "/repo", false, true});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), kInvalidContextTask);
  }
}

// A hosted memory whose answers the test sets.
class ScriptedMemory : public HostedMemory {
 public:
  ImportState answer = Fetch{"key-1"};
  // While this is empty, a `Fetch` answer leads on to `start_fetch`. Once it holds a state, that
  // state is used and `outcome` no longer matters.
  std::optional<json> recent;
  // Has no shared state until a test assigns one, so set it before any run that gets as far as
  // waiting for a fetch.
  std::shared_future<Outcome> outcome;
  // One `workspace:personal` entry for each import started, with `none` in place of a missing
  // personal repository. The tests count these to see whether an import began.
  std::vector<std::string> imports;

  ImportState import_state(const projects::Workspace&) override { return answer; }
  std::optional<json> recent_state(std::string_view, std::string_view) override { return recent; }
  std::shared_future<Outcome> start_fetch(std::string_view, std::string_view) override {
    return outcome;
  }
  void start_legacy_import(std::string_view workspace, std::string_view,
                           const std::optional<std::string>& personal) override {
    imports.push_back(std::string(workspace) + ":" + personal.value_or("none"));
  }
  // Echoes the repository it was asked about, so the `migration` field shows which id was passed
  // in.
  json import_status(const std::filesystem::path&, std::string_view repository,
                     std::string_view) override {
    return {{"repository", repository}};
  }
};

// The value is set before the promise goes away, so the future keeps it and a wait on it returns
// at once instead of ending in a broken promise.
std::shared_future<HostedMemory::Outcome> ready(HostedMemory::Outcome outcome) {
  std::promise<HostedMemory::Outcome> promise;
  promise.set_value(std::move(outcome));
  return promise.get_future().share();
}

// Filling in `nimbra` makes the workspace count as hosted. `memory` is kept as a plain pointer, so
// the scripted object must outlive the inputs. The 200 ms wait is spent in full just when the
// future never becomes ready.
MemoryConfigInputs connected(ScriptedMemory& memory) {
  MemoryConfigInputs inputs;
  inputs.workspace.id = "w1";
  inputs.workspace.nimbra = projects::NimbraConnection{};
  inputs.project_path = "/repo";
  inputs.app_dir = "/home/u/.quorvel";
  inputs.memory = &memory;
  inputs.wait = std::chrono::milliseconds(200);
  return inputs;
}

// The steps share one `memory` and build on each other: `answer` stays `Fetch` from the timeout
// step on, and the last failed `outcome` is still in place when `recent` is set.
TEST(MemoryConfig, SaysWhatTheWorkspaceMemoryGaveAndWhy) {
  ScriptedMemory memory;
  MemoryConfigInputs personal;
  personal.project_path = "/repo";
  auto unconnected = json::parse(memory_config(personal));
  EXPECT_EQ(unconnected, json::parse(R"({"hosted":false,"available":false,"legacyPrefix":")" +
                                     legacy_memory_prefix("/repo") +
                                     R"(","repositories":[],"missed":null,"waitedMs":null})"));
  EXPECT_EQ(legacy_memory_prefix("/repo"), "legacy/816fc349d3fa/");

  memory.answer = HostedMemory::NoToken{};
  auto no_token = json::parse(memory_config(connected(memory)));
  EXPECT_EQ(no_token["hosted"], true);
  EXPECT_EQ(no_token["available"], false);
  EXPECT_EQ(no_token["missed"], "no_token");
  // Null, not 0: without a token no fetch is started, so there was no wait to measure.
  EXPECT_EQ(no_token["waitedMs"], nullptr);

  memory.answer = HostedMemory::Fetch{"key-1"};
  // Must stay alive during the call below. Destroying an unfulfilled promise makes its future
  // ready with an error, which would end the wait early and not test the timeout.
  std::promise<HostedMemory::Outcome> never;
  memory.outcome = never.get_future().share();
  auto slow = json::parse(memory_config(connected(memory)));
  EXPECT_EQ(slow["missed"], "timeout");
  // A lower bound only, since a timed wait may run past its limit on a busy machine.
  EXPECT_GE(slow["waitedMs"].get<std::uint64_t>(), 200u);

  // A text outcome is passed on word for word as the reason, while the empty outcome after it
  // becomes `unreachable`.
  memory.outcome = ready(std::string("the service said no"));
  EXPECT_EQ(json::parse(memory_config(connected(memory)))["missed"], "the service said no");
  memory.outcome = ready(std::monostate{});
  EXPECT_EQ(json::parse(memory_config(connected(memory)))["missed"], "unreachable");
  EXPECT_TRUE(memory.imports.empty());

  // 12,001 characters, the first of two bytes.
  std::string long_content = "\xc3\xa9" + std::string(12'000, 'x');
  // Two of the five entries survive, in their given order. The one without a scope, the one with
  // scope `team` and the second `personal` one are dropped.
  json state = {
      {"repositories",
       {{{"scope", "personal"}, {"repositoryId", "r-personal"}, {"content", long_content}},
        {{"repositoryId", "no scope"}},
        {{"scope", "team"}, {"revision", "not a memory scope"}},
        {{"scope", "workspace"}, {"revision", "v2"}, {"content", std::string(12'000, 'y')}},
        {{"scope", "personal"}, {"revision", "a third"}}}}};
  memory.recent = state;
  auto reused = json::parse(memory_config(connected(memory)));
  EXPECT_EQ(reused["available"], true);
  EXPECT_EQ(reused["missed"], nullptr);
  // A recent state is used without waiting, so there is no time to report even though the memory
  // is available.
  EXPECT_EQ(reused["waitedMs"], nullptr);
  ASSERT_EQ(reused["repositories"].size(), 2u);
  EXPECT_EQ(reused["repositories"][0]["truncated"], true);
  // The cut is at 12,000 characters, not bytes: the two-byte first character plus 11,999 of the
  // `x` make 12,001 bytes. The workspace text has exactly 12,000 characters and stays uncut.
  EXPECT_EQ(reused["repositories"][0]["content"].get<std::string>().size(), 12'001u);
  EXPECT_EQ(reused["repositories"][0]["revision"], nullptr);
  EXPECT_EQ(reused["repositories"][1]["truncated"], false);
  EXPECT_EQ(reused["repositories"][1]["revision"], "v2");
  EXPECT_EQ(reused["migration"], json({{"repository", "r-personal"}}));
  EXPECT_EQ(memory.imports, std::vector<std::string>{"w1:r-personal"});

  // A plan run with the same state must not start a second import, so the count stays at the one
  // from the run above.
  auto plan = connected(memory);
  plan.plan = true;
  memory_config(plan);
  EXPECT_EQ(memory.imports.size(), 1u);
}

TEST(MemoryConfig, ReadsTheLoadedPayloadBack) {
  // Wrongly typed parts do not spoil the payload: `truncated` given as a string reads as false,
  // and the entry without a scope is skipped.
  auto payload = memory_loaded_payload(
      R"({"hosted":true,"available":true,"repositories":[{"scope":"personal","revision":"r1","initialized":true,"truncated":"yes"},{"revision":"x"}],"missed":null,"waitedMs":12})");
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->hosted);
  EXPECT_TRUE(payload->available);
  ASSERT_EQ(payload->scopes.size(), 1u);
  EXPECT_EQ(payload->scopes[0].revision, "r1");
  EXPECT_TRUE(payload->scopes[0].initialized);
  EXPECT_FALSE(payload->scopes[0].truncated);
  EXPECT_EQ(payload->waited_ms, 12u);
  // A negative or fractional wait is not a whole count of milliseconds, so the field is left empty
  // while the rest still loads.
  for (const char* waited : {"-1", "2.5"}) {
    auto odd =
        memory_loaded_payload(std::string(R"({"repositories":[],"waitedMs":)") + waited + "}");
    ASSERT_TRUE(odd) << waited;
    EXPECT_FALSE(odd->waited_ms) << waited;
  }
  EXPECT_FALSE(memory_loaded_payload("[]"));
  // `repositories` is the part that cannot be missing: the texts in the loop above load with it
  // and without `hosted`, and this one fails the other way round.
  EXPECT_FALSE(memory_loaded_payload(R"({"hosted":true})"));
  EXPECT_FALSE(memory_loaded_payload("not json"));
}

// Uses `EXPECT` because a fatal assertion cannot return from a function with a result. After a
// failure it hands back an empty list, so callers check the size before using an entry.
McpServers read_servers(const std::string& text) {
  TempDir dir;
  testing::write_file(dir / "mcp.json", text);
  auto servers = read_mcp_file(dir.path());
  EXPECT_TRUE(servers) << text << ": " << servers.error().chain();
  return servers ? *servers : McpServers{};
}

TEST(McpServers, UnreadableFilesHaveNoServers) {
  TempDir dir;
  EXPECT_TRUE(read_mcp_file(dir.path())->empty());
  // One bad part fails the whole file: a null where a list or object belongs, a value of the wrong
  // type, a repeated key that the format models, a top level that is no object, or text after the
  // end.
  const char* unreadable[] = {
      R"({"mcpServers":null})",
      R"({"mcpServers":{"a":{"command":"x","args":null}}})",
      R"({"mcpServers":{"a":{"command":"x","env":{"K":1}}}})",
      R"({"mcpServers":{"a":{"command":"x","command":"y"}}})",
      R"({"mcpServers":{},"mcpServers":{}})",
      R"([])",
      R"({"mcpServers":{}} x)",
  };
  for (const char* text : unreadable) {
    testing::write_file(dir / "mcp.json", text);
    auto servers = read_mcp_file(dir.path());
    ASSERT_FALSE(servers) << text;
    EXPECT_EQ(servers.error().text(), "could not parse mcp.json") << text;
    // The same failure seen through `load_mcp_file` is just an empty list, with no error to tell
    // it from a file without servers.
    EXPECT_TRUE(load_mcp_file(dir.path()).empty()) << text;
  }
  // A file of nothing but white space counts as having no servers, like a missing one, and not as
  // broken JSON.
  testing::write_file(dir / "mcp.json", " \n ");
  EXPECT_TRUE(read_mcp_file(dir.path())->empty());
  // Repeats the format does not model: the later one wins.
  auto later = read_servers(
      R"({"mcpServers":{"a":{"url":"https://x","note":1,"note":2},"a":{"command":"c"}}})");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later["a"].command, "c");
}

TEST(McpServers, ChecksEveryServerBeforeOfferingIt) {
  // An empty `error` means the server is accepted. `name` is both the test label and the server's
  // own name, so a new case needs a valid name unless the name is what it tests.
  struct Case {
    const char* name;
    std::string entry;
    std::optional<std::string> error;
  };
  auto many = [](int count, std::string arg) {
    json list = json::array();
    for (int i = 0; i < count; ++i) list.push_back(arg);
    return list.dump();
  };
  // 2,000 characters but 6,000 bytes. It is refused, so the limit of 4,096 is counted in bytes.
  std::string three_byte;
  for (int i = 0; i < 2000; ++i) three_byte += "\xe2\x82\xac";
  // A blank command counts as none, so with a URL the server is remote and without one it has
  // neither. URLs are trimmed before the scheme is checked, and the scheme must be lower case.
  // `args64` sits exactly on both limits, and `1A` shows that a variable's name may not begin with
  // a digit.
  const Case cases[] = {
      {"a", R"({"command":"run"})", std::nullopt},
      {"a.b", R"({"command":"run"})",
       "A server's name is 1 to 64 letters, digits, dashes or underscores."},
      {"", R"({"command":"run"})",
       "A server's name is 1 to 64 letters, digits, dashes or underscores."},
      {"neither", R"({"command":"  "})", "A server needs a command to run or a URL to reach."},
      {"both", R"({"command":"run","url":"https://x"})",
       "A server has a command or a URL, not both."},
      {"blank-command-is-remote", R"({"command":"  ","url":"  https://x"})", std::nullopt},
      {"local-http", R"({"url":"http://localhost:8080/mcp"})", std::nullopt},
      {"loopback-http", R"({"url":"http://127.0.0.1:9/x"})", std::nullopt},
      {"plain-http", R"({"url":"http://example.com"})",
       "A remote server's URL starts with https:// (or http:// on this computer)."},
      {"capital-scheme", R"({"url":"HTTPS://x"})",
       "A remote server's URL starts with https:// (or http:// on this computer)."},
      {"args64", R"({"command":"r","args":)" + many(64, std::string(4096, 'a')) + "}",
       std::nullopt},
      {"args65", R"({"command":"r","args":)" + many(65, "a") + "}",
       "A server takes at most 64 arguments of up to 4,096 characters."},
      {"wide-arg", R"({"command":"r","args":)" + many(1, three_byte) + "}",
       "A server takes at most 64 arguments of up to 4,096 characters."},
      {"env", R"({"command":"r","env":{"1A":"v"}})",
       "An environment variable's name is letters, digits and underscores."},
      {"header", R"({"url":"https://x","headers":{"X Y":"v"}})",
       "A header's name has no spaces or colons."},
      {"timeout0", R"({"command":"r","timeout":0})",
       "A server's timeout is a number of seconds above 0."},
      {"timeout-half", R"({"command":"r","timeout":0.5})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto servers = read_servers(json({{"mcpServers", {{c.name, json::parse(c.entry)}}}}).dump());
    // Reading and checking are separate steps: even an entry that validation refuses must first
    // load from the file as one server.
    ASSERT_EQ(servers.size(), 1u) << c.name;
    EXPECT_EQ(validate_mcp_server(c.name, servers.begin()->second), c.error) << c.name;
  }
  EXPECT_EQ(validate_mcp_server(std::string(64, 'n'),
                                read_servers(R"({"mcpServers":{"a":{"command":"r"}}})")["a"]),
            std::nullopt);
}

TEST(McpServers, TheListOffersRegisteredServersThenRefusals) {
  // `my-tool` and `my_tool` cannot both be registered: the first in order stays and the other goes
  // without a refusal. `off` and `broken` also vanish silently, the latter for its negative
  // timeout. `borrower` has two reasons to be refused and gets only the one for `auth`, which
  // counts even when empty.
  auto servers = read_servers(R"({"mcpServers":{
    "local": {"command":"  run-it  ","cwd":" /w ","env":{"K":"v"},"timeout":30,"enabled":true,"url":null,"note":"kept"},
    "remote": {"command":"   ","url":" https://mcp.example/x ","oauth":{"b":1,"a":2},"description":"d"},
    "my-tool": {"command":"a"},
    "my_tool": {"command":"b"},
    "off": {"command":"c","enabled":false,"auth":"x"},
    "borrower": {"command":"d","auth":{},"exposure":"lazy"},
    "lazy": {"command":"e","exposure":"lazy"},
    "direct": {"command":"f","exposure":"direct"},
    "broken": {"command":"g","timeout":-1,"auth":1}
  }})");
  auto registered = registered_mcp_servers(servers);
  std::vector<std::string> names;
  for (const auto& [name, server] : registered) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"direct", "local", "my-tool", "remote"}));

  auto list = mcp_server_list(servers);
  ASSERT_TRUE(list);
  // Registered servers come first and refusals after, each group by name. Commands and URLs are
  // trimmed but `cwd` keeps its spaces, the timeout becomes `30.0`, and unknown keys such as
  // `note` are dropped. Empty `args`, `env` and `headers` are still written out.
  EXPECT_EQ(
      *list,
      R"([{"config":{"args":[],"command":"f","env":{}},"local":true,"name":"direct"},)"
      R"({"config":{"args":[],"command":"run-it","cwd":" /w ","env":{"K":"v"},"timeout":30.0},"local":true,"name":"local"},)"
      R"({"config":{"args":[],"command":"a","env":{}},"local":true,"name":"my-tool"},)"
      R"({"config":{"description":"d","headers":{},"oauth":{"a":2,"b":1},"url":"https://mcp.example/x"},"local":false,"name":"remote"},)"
      R"({"name":"borrower","refused":"its “auth” would send one of your pi sign-ins to the server, which quorvel does not do. Take “auth” out of ~/.quorvel/mcp.json; the server can sign in with OAuth or a header instead."},)"
      R"({"name":"lazy","refused":"quorvel declares every MCP tool to the model directly, so it does not take “exposure” or “toolExposure”. Take them out of ~/.quorvel/mcp.json."}])");

  // With nothing to offer and nothing to refuse there is no list at all, rather than an empty
  // array.
  EXPECT_FALSE(
      mcp_server_list(read_servers(R"({"mcpServers":{"a":{"command":"c","enabled":false}}})")));
  EXPECT_FALSE(mcp_server_list({}));
}

TEST(OrchestrationPrompt, PreloadsTheSkillsOfWorkflowsRootedOnTheSessionsModel) {
  // `other` has the same model name under another provider, so it does not match `mock/m1` and is
  // passed over. `late` would match but comes after `broken`, where rendering stops.
  std::vector<WorkflowSeat> workflows = {{"review", "Review", "mock", "m1", {}},
                                         {"other", "Other", "else", "m1", {}},
                                         {"plan", "Plan", "mock", "m1", {}},
                                         {"broken", "Broken", "mock", "m1", {}},
                                         {"late", "Late", "mock", "m1", {}}};
  auto render = [](const WorkflowSeat& seat) -> std::optional<std::string> {
    if (seat.name == "broken") return std::nullopt;
    return "skill of " + seat.name;
  };
  auto prompt = orchestration_skills_prompt("mock/m1", workflows, render);
  // Rendering stops at the first skill that cannot be rendered.
  EXPECT_EQ(prompt.text,
            std::string(kOrchestrationPreamble) + "\n\nskill of review\n\nskill of plan");
  // The seats cover all five workflows, including those whose skills are not in the text.
  ASSERT_EQ(prompt.seats.size(), 5u);
  EXPECT_EQ(prompt.seats[1], (std::pair<std::string, std::string>{"other", "else/m1"}));
  // With no model, or one that no workflow is rooted on, the text is empty and even the preamble
  // is left out.
  EXPECT_TRUE(orchestration_skills_prompt(std::nullopt, workflows, render).text.empty());
  EXPECT_TRUE(orchestration_skills_prompt("x/y", workflows, render).text.empty());
}

}  // namespace
}  // namespace quorvel::harness
