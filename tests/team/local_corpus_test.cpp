// The local code-search server: a real child on pipes per call, one MCP
// exchange, its limits, and what the call answers for each way it can go.
#include <gtest/gtest.h>

#include <filesystem>

#include "team/corpus.h"
#include "testing/temp_dir.h"

namespace quorvel::team {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Each test runs local_corpus_call against a Python script that plays the server. The fixture
// makes a root and a state directory in a temporary folder and fills the connection and workspace
// records. The mode word given to call() becomes the script's argument and picks how the server
// behaves. Tests therefore differ only in the mode, the limits, or a change made to corpus_
// beforehand.
class LocalCorpus : public ::testing::Test {
 protected:
  LocalCorpus() {
    fs::create_directories(dir_.path() / "root");
    fs::create_directories(dir_.path() / "state");
    // The directories have to exist by now, because fs::canonical throws for a path that does not.
    // The resolved form matters: a root spelled any other way is refused before the server starts.
    corpus_.root = fs::canonical(dir_.path() / "root").string();
    corpus_.state_dir = fs::canonical(dir_.path() / "state").string();
    // Debian's interpreter itself, so that no launcher between adds variables.
    corpus_.command = fs::canonical("/usr/bin/python3").string();
    script_ = (quorvel::testing::source_dir() / "tests/team/fake_mcp_server.py").string();
    workspace_.id = "w1";
    workspace_.name = "Acme";
  }
  Result<Json> call(const std::string& mode, LocalCorpusLimits limits = {}) {
    // The arguments are replaced on each call, so one test can go through several modes with the
    // same connection.
    corpus_.args = {script_, mode};
    return local_corpus_call("w1", workspace_, corpus_, "search_code", Json{{"query", "login"}},
                             limits);
  }

  quorvel::testing::TempDir dir_;
  projects::CorpusConnection corpus_;
  projects::Workspace workspace_;
  std::string script_;
};

TEST_F(LocalCorpus, AnswersTheToolCallWithExactlyTheServersEnvironment) {
  auto answered = call("normal");
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ((*answered)["corpusRoot"], corpus_.root);
  EXPECT_EQ((*answered)["workspace"], "Acme");
  EXPECT_EQ((*answered)["workspaceId"], "w1");
  const Json& result = (*answered)["result"];
  EXPECT_EQ(result["tool"], "search_code");
  EXPECT_EQ(result["arguments"], Json({{"query", "login"}}));
  EXPECT_EQ(result["cwd"], corpus_.root);
  // The whole list is compared, so one extra variable inherited from the test process fails this
  // just as a missing one does.
  EXPECT_EQ(result["env"],
            Json::array({"COCOINDEX_DISABLE_USAGE_TRACKING", "COCOINDEX_WORKSPACE_ROOT",
                         "COCOINDEX_WORKSPACE_STATE", "DO_NOT_TRACK", "HOME", "PATH",
                         "TOVASK_COCOINDEX_STATE_ROOT", "TOVASK_CODE_ROOT"}));
}

TEST_F(LocalCorpus, EachWayTheServerFailsHasItsSentence) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"error-init", "Corpus server error: \"bad version\""},
      {"exit-after-init", "The corpus server closed before answering."},
      {"is-error", R"(Corpus query failed: [{"type":"text","text":"no index"}])"},
  };
  for (const auto& [mode, sentence] : cases) {
    auto answered = call(mode);
    ASSERT_FALSE(answered) << mode;
    EXPECT_EQ(answered.error().text(), sentence) << mode;
  }
}

TEST_F(LocalCorpus, ASilentServerTimesOutAndOneIgnoringItsClosedInputIsEnded) {
  const auto started = std::chrono::steady_clock::now();
  // The exchange limit ends this call: no answer comes within 700 ms, and the caller gets the
  // timeout sentence.
  auto silent = call("silent", {.exchange = 700ms, .exit = 300ms});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), kCorpusServerTimedOut);
  // Here the answer arrives in time and only the exit is late. The call still succeeds, because
  // the 300 ms exit limit does not turn a received answer into an error.
  auto lingering = call("ignore-close", {.exchange = 10s, .exit = 300ms});
  ASSERT_TRUE(lingering) << lingering.error().text();
  // Neither server's thirty-second sleep was waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(LocalCorpus, PathsNotInCanonicalFormAreRefusedBeforeAnyStart) {
  // The path still names the same directory, but a canonical path has no trailing slash, so the
  // text no longer matches.
  corpus_.root += "/";
  auto answered = call("normal");
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().text(),
            "The corpus paths changed. Reconfigure this workspace's connection.");
}

}  // namespace
}  // namespace quorvel::team
