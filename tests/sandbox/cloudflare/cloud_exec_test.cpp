/*
 * Runs commands and file calls against a scripted service and checks how the event stream becomes
 * output or an error. The small helpers write server-sent event blocks, CloudExecTest scripts them
 * as the answer to /exec, and run_cloud_command turns them into a result under kLimits. The first
 * tests take the pure parts alone: quoting, parsing one block and wording the silence error. The
 * later ones cover stream endings, size limits, an early stop, silence, waiting for a sandbox,
 * token renewal and deadlines.
 */
#include "sandbox/cloudflare/cloud_exec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "cloud_fixture.h"
#include "sandbox/cloudflare/cloud_request.h"
#include "sandbox/cloudflare/task_credential.h"

namespace quorvel::sandbox::testing {
namespace {

using quorvel::testing::ScriptedResponse;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// The default end closes the block with a blank line. Another end lets a test use CRLF separators
// instead.
std::string event(std::string_view name, std::string_view data, std::string_view end = "\n\n") {
  return fmt::format("event: {}\ndata: {}{}", name, data, end);
}
// Output bytes travel as base64, so a newline in them cannot be taken for the end of a data line.
std::string out(std::string_view bytes) { return event("stdout", hash::base64_encode(bytes)); }
std::string err(std::string_view bytes) { return event("stderr", hash::base64_encode(bytes)); }
// The code is pasted in as raw JSON, so a test can also send 1.5 or a quoted "0". The doubled
// braces are fmt's escape: exit_with("3") carries {"exitCode":3}.
std::string exit_with(std::string_view code) {
  return event("exit", fmt::format(R"({{"exitCode":{}}})", code));
}

// The size limits are a few bytes so that short literals can reach and pass them. The time limit
// goes out with the request, as 120000 ms.
constexpr CaptureLimits kLimits{
    .output_limit = 8,
    .diagnostics_limit = 6,
    .time_limit = std::chrono::seconds(120),
    .output_exceeded = "Output exceeds 8 bytes",
    .diagnostics_exceeded = "Diagnostics exceed 6 bytes",
    .failed = "Listing failed",
    .timed_out = "Listing timed out",
};

class CloudExecTest : public CloudTest {
 protected:
  // The whole stream is the body of one answer, scripted just before the command runs, so a test
  // can call this in a loop with a new stream each time.
  Result<std::string> run(const std::string& stream, const CloudSandboxClient& via) {
    service.script(task_path("/exec"), {{200, {{"Content-Type", "text/event-stream"}}, stream}});
    return run_cloud_command(via, kTask, {"ls", "-la"}, "/workspace", Json::object(), kLimits);
  }
  Result<std::string> run(const std::string& stream) { return run(stream, client()); }
};

TEST(CloudCommandLine, QuotesEveryArgument) {
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
  // opens again.
  EXPECT_EQ(shell_command_line({"echo", "it's"}), R"('echo' 'it'\''s')");
  // The empty argument must stay as '' or the command would lose a position. Inside single quotes
  // the shell leaves $HOME, the semicolon and the backquotes as plain text.
  EXPECT_EQ(shell_command_line({"printf", "", "a b", "$HOME;`x`"}),
            R"('printf' '' 'a b' '$HOME;`x`')");
  EXPECT_EQ(shell_command_line({}), "");
}

TEST(CloudEventBlock, ReadsTheNameAndJoinsTheData) {
  // Spaces around a value and a trailing carriage return are dropped, data lines are joined with a
  // newline, and the last event line wins, so stderr followed by error gives "error". A byte that
  // is not valid UTF-8 becomes U+FFFD. A block with no name, or a blank one, gives no event, even
  // when it has data.
  const std::pair<std::string, std::optional<ServerEvent>> cases[] = {
      {"event: stdout\ndata: aGVs\ndata:  bG8=", ServerEvent{"stdout", "aGVs\nbG8="}},
      {"event:exit\r\ndata:{\"exitCode\":0}\r", ServerEvent{"exit", "{\"exitCode\":0}"}},
      {": comment\nid: 7\nretry: 10\nevent: stderr\nevent:  error \ndata: x",
       ServerEvent{"error", "x"}},
      {"event: stdout", ServerEvent{"stdout", ""}},
      {"event: odd\ndata: \xff!", ServerEvent{"odd", "\xEF\xBF\xBD!"}},
      {"data: only data\ndata: lines", std::nullopt},
      {"event:   \ndata: x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [block, expected] : cases) EXPECT_EQ(read_event_block(block), expected) << block;
}

TEST(CloudSilence, CountsWholeMinutesRoundedUp) {
  // 1920 s and 900 s divide evenly into 32 and 15 minutes, while 61 s is one second past a minute
  // and is reported as 2.
  EXPECT_EQ(silence_error(1920).text(),
            "The cloud sandbox sent nothing for 32 minutes, so quorvel stopped waiting.");
  EXPECT_EQ(silence_error(900).text(),
            "The cloud sandbox sent nothing for 15 minutes, so quorvel stopped waiting.");
  EXPECT_EQ(silence_error(61).text(),
            "The cloud sandbox sent nothing for 2 minutes, so quorvel stopped waiting.");
}

TEST_F(CloudExecTest, TheOutputComesBackAsItArrivesInAnyPieces) {
  const auto entry = install_task_credential(
      kTask, Json{{"taskToken", {{"token", "tt-1"}, {"expiresInMs", 600000}}}}, client(), nullptr);
  auto via = client();
  via.credential = entry;
  // Blocks split across pieces, a separator split too, both separators, a
  // comment block and an unknown event.
  const std::string whole = out("hel") + ": keep-alive\n\n" + event("progress", "50%") +
                            event("stdout", hash::base64_encode("lo\n"), "\r\n\r\n") + err("warn") +
                            exit_with("0") + "event: stdout\ndata: eHh4";
  // The first 7 bytes are just "event: ", so the event's name arrives in the next piece. The rest
  // follows 9 bytes at a time, 3 ms apart, without regard to where lines or blocks end.
  ScriptedResponse answer{200, {}, whole.substr(0, 7)};
  for (std::size_t at = 7; at < whole.size(); at += 9)
    answer.later.emplace_back(milliseconds(3), whole.substr(at, 9));
  service.script(task_path("/exec"), {answer});
  const auto output =
      run_cloud_command(via, kTask, {"ls", "-la"}, "/workspace", Json::object(), kLimits);
  ASSERT_TRUE(output) << output.error().chain();
  EXPECT_EQ(*output, "hello\n");

  const auto sent = requests_to(task_path("/exec"));
  // Reading the answer in many pieces must still come from a single request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"command":"'ls' '-la'","cwd":"/workspace","env":{},"timeoutMs":120000})");
  EXPECT_EQ(sent[0].header("accept"), "text/event-stream");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tt-1");
}

TEST_F(CloudExecTest, HowTheStreamEndsDecidesTheResult) {
  // An error event decides the result whether it comes before or after exit 0; if its data is not
  // JSON, a general message stands in. An exit code that is fractional, quoted, missing or null
  // counts as a failure, and a later exit event replaces an earlier one. 9223372036854775808 also
  // has 32 zero low bits but is one past the largest signed 64-bit number, and it fails. A stdout
  // block that is not valid base64 is skipped, and so is one the stream ends without closing.
  const std::pair<std::string, Result<std::string>> cases[] = {
      {out("ok") + exit_with("0") + event("error", R"({"error":"Container went away"})"),
       fail("Container went away")},
      {out("ok") + event("error", "not json") + exit_with("0"),
       fail(std::string(kCouldNotRunCommand))},
      {err("bad") + exit_with("1.5"), fail("Listing failed: bad")},
      {err("bad") + exit_with(R"("0")"), fail("Listing failed: bad")},
      {err("bad") + event("exit", "{}"), fail("Listing failed: bad")},
      {exit_with("0") + event("exit", R"({"exitCode":null})"), fail("Listing failed: ")},
      {exit_with("3"), fail("Listing failed: ")},
      {exit_with("4294967296"), std::string()},  // the lowest 32 bits are 0
      {exit_with("9223372036854775808"), fail("Listing failed: ")},
      {err("\xc3("), fail("Listing failed: \xEF\xBF\xBD(")},
      {event("stdout", "aGk") + out("x") + exit_with("0"), std::string("x")},
      {out("x") + exit_with("0") + "event: stdout\ndata: eXl5\n", std::string("x")},
      {out("x"), fail("Listing failed: ")},
  };
  for (const auto& [stream, expected] : cases) {
    const auto result = run(stream);
    // An expected value means the command must succeed with exactly that output; an expected error
    // is compared by its text alone.
    if (expected) {
      ASSERT_TRUE(result) << stream << ": " << result.error().text();
      EXPECT_EQ(*result, *expected) << stream;
    } else {
      ASSERT_FALSE(result) << stream;
      EXPECT_EQ(result.error().text(), expected.error().text()) << stream;
    }
  }
}

TEST_F(CloudExecTest, EachStreamIsKeptWithinItsLimit) {
  // A limit may be reached but not passed: 4 + 4 bytes fill the 8 and succeed, 4 + 5 make 9 and
  // fail. On stderr, 6 + 1 passes its limit of 6 although the exit code is 0. When stderr goes
  // over first and stdout after it, the diagnostics are reported. An error event outranks an
  // output that is already too long.
  const std::pair<std::string, Result<std::string>> cases[] = {
      {out("1234") + out("5678") + exit_with("0"), std::string("12345678")},
      {out("1234") + out("56789") + out("") + exit_with("0"), fail("Output exceeds 8 bytes")},
      {err("123456") + err("7") + out("abc") + exit_with("0"), fail("Diagnostics exceed 6 bytes")},
      {err("1234567") + out("123456789") + exit_with("0"), fail("Diagnostics exceed 6 bytes")},
      {out("123456789") + event("error", R"({"error":"boom"})"), fail("boom")},
  };
  for (const auto& [stream, expected] : cases) {
    const auto result = run(stream);
    if (expected) {
      ASSERT_TRUE(result) << stream << ": " << result.error().text();
      EXPECT_EQ(*result, *expected);
    } else {
      ASSERT_FALSE(result) << stream;
      EXPECT_EQ(result.error().text(), expected.error().text()) << stream;
    }
  }
}

TEST_F(CloudExecTest, ACollectorThatWantsNoMoreEndsTheCommandWithoutACode) {
  service.script(task_path("/exec"), {{200, {}, out("a") + out("b") + exit_with("0")}});
  int taken = 0;
  // The collector raises taken to 1 and returns 1 < 1, which is false, so it refuses more after
  // the first chunk. The second chunk never reaches it and the scripted exit 0 is not reported,
  // which is why the code is empty and not 0.
  const auto code = stream_cloud_exec(client(), kTask, "true", "/", Json::object(), std::nullopt,
                                      [&](OutputChunk) { return ++taken < 1; });
  ASSERT_TRUE(code) << code.error().chain();
  EXPECT_EQ(*code, std::nullopt);
  EXPECT_EQ(taken, 1);
  // With no time limit given, the field is still sent, as null.
  EXPECT_NE(requests_to(task_path("/exec"))[0].body.find(R"("timeoutMs":null)"), std::string::npos);
}

TEST_F(CloudExecTest, SilenceBeforeTheHeadOrInTheBodyEndsTheWait) {
  auto quiet = client();
  quiet.silence_limit = std::chrono::seconds(1);
  const auto silent = silence_error(1).text();
  // The delay of 3000 ms holds back the head itself, three times the silence limit of 1 s.
  service.script(task_path("/exec"), {{200, {}, exit_with("0"), milliseconds(3000)}});
  const auto head = run_cloud_command(quiet, kTask, {"sleep"}, "/", Json::object(), kLimits);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().text(), silent);

  // Here the head and a first block arrive at once and the silence falls inside the body. The
  // output already received does not turn the result into a success.
  ScriptedResponse stall{200, {}, out("partial")};
  stall.later.emplace_back(milliseconds(3500), exit_with("0"));
  service.script(task_path("/exec"), {stall});
  const auto body = run_cloud_command(quiet, kTask, {"sleep"}, "/", Json::object(), kLimits);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), silent);
}

TEST_F(CloudExecTest, TheExecWaitsForASandboxAndRenewsARefusedToken) {
  // The three answers take one call through both kinds of retry: the 503 is waited out, the 401
  // fetches a new token, and the third try runs the command.
  service.script(task_path("/exec"),
                 {{503, {}, R"({"error":"No cloud sandbox is free right now"})"},
                  {401, {}, "{}"},
                  {200, {}, out("done") + exit_with("0")}});
  service.script(task_path("/token"),
                 {{200, {}, R"({"taskToken":{"token":"tt-2","expiresInMs":600000}})"}});
  auto via = client();
  via.credential = install_task_credential(
      kTask, Json{{"taskToken", {{"token", "tt-1"}, {"expiresInMs", 600000}}}}, via, nullptr);
  const auto output =
      run_cloud_command(via, kTask, {"make"}, "/workspace", Json::object(), kLimits);
  ASSERT_TRUE(output) << output.error().chain();
  EXPECT_EQ(*output, "done");
  const auto tries = requests_to(task_path("/exec"));
  ASSERT_EQ(tries.size(), 3u);
  // The wait alone does not change the token; the refusal between the second and third try does.
  EXPECT_EQ(tries[1].header("authorization"), "Bearer tt-1");
  EXPECT_EQ(tries[2].header("authorization"), "Bearer tt-2");

  // The last scripted answer of a path is repeated, so the try with the renewed token is refused
  // as well and the call gives up.
  service.script(task_path("/exec"), {{401, {}, "{}"}});
  const auto refused =
      run_cloud_command(via, kTask, {"make"}, "/workspace", Json::object(), kLimits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kTaskCredentialRefused);

  // The service's own sentence comes through unchanged for a conflict.
  service.script(task_path("/exec"), {{409, {}, R"({"error":"The task is not running."})"}});
  const auto conflict = run_cloud_command(client(), kTask, {"make"}, "/", Json::object(), kLimits);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), "The task is not running.");
}

TEST_F(CloudExecTest, FileCallsNameTheOperationAndWaitForASandbox) {
  // The operation's name becomes the last part of the path, and the capacity answer is waited out
  // here just as it is for exec.
  service.script(task_path("/fs/stat"),
                 {{503, {}, R"({"error":"No cloud sandbox is free right now"})"},
                  {200, {}, R"({"exists":false})"}});
  const auto stat = cloud_task_fs_call(client(), kTask, "stat", Json{{"path", "/workspace/gone"}});
  ASSERT_TRUE(stat) << stat.error().chain();
  EXPECT_EQ((*stat)["exists"], false);
  const auto tries = requests_to(task_path("/fs/stat"));
  ASSERT_EQ(tries.size(), 2u);
  // The second try must carry the full body again, not an empty one.
  EXPECT_EQ(tries[1].body, R"({"path":"/workspace/gone"})");

  service.script(task_path("/fs/write"), {{413, {}, R"({"error":"File too large"})"}});
  const auto write =
      cloud_task_fs_call(client(), kTask, "write",
                         Json{{"path", "/workspace/a"}, {"content", hash::base64_encode("hi")}});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "File too large");
}

// The attachments' file call ends each request by the deadline it is given
// (30 s for a question, a write's own span), not by the client's 120 s.
TEST_F(CloudExecTest, AnAttachmentFileCallEndsByItsDeadline) {
  service.script(task_path("/fs/stat"),
                 {{200, {}, R"({"exists":true})", std::chrono::milliseconds(5'000)}});
  auto task = CloudTaskClient{client(), std::string(kTask)};
  const auto call = cloud_task_file_call(task);
  // The deadline and the measured time both count from this instant. The answer is held back for
  // 5000 ms, so ending in under 3 s shows that the 400 ms deadline stopped the call.
  const auto started = std::chrono::steady_clock::now();
  const auto hung =
      call("stat", {{"path", "/workspace/x"}}, started + std::chrono::milliseconds(400));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), kNoAnswer);
  EXPECT_LT(took, std::chrono::seconds(3));

  // The same call object is used again, so a request that timed out must not spoil the next one,
  // which brings its own deadline.
  service.script(task_path("/fs/stat"), {{200, {}, R"({"exists":true})"}});
  const auto answered = call("stat", {{"path", "/workspace/x"}},
                             std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(answered) << answered.error().chain();
  EXPECT_EQ((*answered)["exists"], true);
}

}  // namespace
}  // namespace quorvel::sandbox::testing
