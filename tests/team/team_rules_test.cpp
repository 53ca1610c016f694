// The team service's pure rules: the sign-in page check, new workspace
// names, the corpus call's argument checks, remote and path readings, and
// the sentences of refused requests.
#include <gtest/gtest.h>

#include "base/json_codec.h"
#include "team/corpus.h"
#include "team/device_sign_in.h"
#include "team/hosted_index.h"
#include "team/team_members.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::team {
namespace {

using Json = nlohmann::ordered_json;

// These checks call the team functions directly, without starting the application or a service.
// Most are tables of an input and the exact address, name or sentence expected, where neighbouring
// rows sit on either side of a rule. Where a function needs a TeamContext, the test fills in only
// the members that the path under test uses, such as a page opener that records addresses or a
// workspace environment in a temporary folder.
TEST(SignInAddress, OnlyThePagesOfTheServiceHostAreOpened) {
  const std::string base = "https://api.zuf.dev/api";
  struct Case {
    std::string candidate;
    std::string expected;  // the written address, or the error sentence
  };
  // The answer is the address as rewritten, not as given: API.zuf.dev:443 becomes api.zuf.dev,
  // since host case and the default https port make no difference. Another port, a user name or
  // plain http each count as another host, even when the host name is the same.
  const std::vector<Case> cases = {
      {"https://api.zuf.dev/app/connect?code=A#x", "https://api.zuf.dev/app/connect?code=A#x"},
      {"https://API.zuf.dev:443/c", "https://api.zuf.dev/c"},
      {"https://other.example/c", std::string(kSignInOnOtherHost)},
      {"https://api.zuf.dev:8443/c", std::string(kSignInOnOtherHost)},
      {"https://user@api.zuf.dev/c", std::string(kSignInOnOtherHost)},
      {"http://api.zuf.dev/c", std::string(kSignInOnOtherHost)},
      {"not an address", std::string(kInvalidSignInAddress)},
      {"", std::string(kInvalidSignInAddress)},
  };
  for (const auto& c : cases) {
    auto checked = check_sign_in_address(base, c.candidate);
    EXPECT_EQ(checked ? *checked : checked.error().text(), c.expected) << c.candidate;
  }
  // Plain http is accepted when the service's own address uses it with the same host and port.
  EXPECT_EQ(check_sign_in_address("http://127.0.0.1:4000", "http://127.0.0.1:4000/app").value(),
            "http://127.0.0.1:4000/app");
  // The candidate is a good address here, so the sentence is about the base, which cannot be read.
  EXPECT_EQ(check_sign_in_address("nope", "https://api.zuf.dev/").error().text(),
            "Enter a valid zuf API URL");
}

TEST(ServicePages, OnlyPagesOfTheServiceAreOpened) {
  std::vector<std::string> opened;
  TeamContext context;
  // The base has both a port and a path. The port must be kept and the path dropped: /api gives
  // way to /app/vaults in the address expected below.
  context.service_base = [] { return std::string("https://api.zuf.dev:8443/api"); };
  context.open_page = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return ok();
  };
  ASSERT_TRUE(open_workspaces_page(context));
  ASSERT_TRUE(reopen_sign_in_page(context, "https://api.zuf.dev:8443/other/path?x=1#y"));
  EXPECT_EQ(reopen_sign_in_page(context, "https://api.zuf.dev/app").error().text(),
            std::string(kSignInOnOtherHost));
  EXPECT_EQ(reopen_sign_in_page(context, "nonsense").error().text(),
            std::string(kInvalidSignInAddress));
  // Only the two accepted addresses are listed, in the order they were asked for, so the refused
  // ones never reached the opener.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://api.zuf.dev:8443/app/vaults",
                                              "https://api.zuf.dev:8443/other/path?x=1#y"}));
  context.open_page = [](const std::string&) -> Result<void> {
    return fail("Launcher open failed with exit status 1");
  };
  EXPECT_EQ(open_workspaces_page(context).error().text(),
            "Launcher open failed with exit status 1");
}

TEST(NewWorkspaceNames, TakeTheFirstNumberNoWorkspaceUsesInAnyCase) {
  std::vector<projects::Workspace> workspaces(2);
  workspaces[0].id = "a";
  workspaces[0].name = "zuf workspace";
  workspaces[1].id = "b";
  workspaces[1].name = "Zuf Workspace (2)";
  // The plain name is taken by the first workspace and number 2 by the second, whose capitals do
  // not matter, so 3 is the first free number.
  EXPECT_EQ(unique_workspace_name(workspaces, "zuf workspace"), "zuf workspace (3)");
  // A blank name falls back to the default one, which is then numbered in the same way.
  EXPECT_EQ(unique_workspace_name(workspaces, "   "), "zuf workspace (3)");
  // Workspace a is left out of the comparison, so it can keep the name it already has.
  EXPECT_EQ(unique_workspace_name(workspaces, "zuf workspace", "a"), "zuf workspace");
  // A free name still has a length limit: 70 characters are cut to 56.
  EXPECT_EQ(unique_workspace_name(workspaces, std::string(70, 'x')), std::string(56, 'x'));
}

TEST(CorpusCall, ArgumentsAreCheckedBeforeAnythingElse) {
  quorvel::testing::TempDir dir;
  TeamContext context;
  // The environment is an empty folder with no sessions. No workspace is called \"nope\", so
  // arguments that pass every check end in the sentence about a missing workspace, which is how
  // the last row proves they were accepted.
  context.env = projects::workspace_env_in(dir.path(), [] {
    return Result<store::SharedSessionRows>(std::make_shared<const store::SessionRows>());
  });
  struct Case {
    std::string operation;
    Json arguments;
    std::string sentence;
  };
  const std::string relative = "Use a path relative to the selected corpus.";
  const std::string limit = "Corpus result limit must be 1\u201350.";
  // The limit must be a whole number, so 5.0 and \"5\" are refused although their value is in
  // range; 0 and 51 lie just outside it and 50 is still allowed. A path is refused for a segment
  // that is exactly two dots, with either kind of slash, while \"..b\" is an ordinary name.
  const std::vector<Case> cases = {
      {"drop_tables", Json::object(), "Only the workspace index's own operations are available."},
      {"search_code", Json(), "Invalid corpus arguments."},
      {"search_code", Json::array(), "Invalid corpus arguments."},
      {"search_code", Json{{"q", std::string(16'384, 'x')}}, "Invalid corpus arguments."},
      {"search_code", Json{{"path", "/etc"}}, relative},
      {"search_code", Json{{"path", "a/../b"}}, relative},
      {"search_code", Json{{"path", "a\\..\\b"}}, relative},
      {"search_code", Json{{"limit", 0}}, limit},
      {"search_code", Json{{"limit", 51}}, limit},
      {"search_code", Json{{"limit", 5.0}}, limit},
      {"search_code", Json{{"limit", "5"}}, limit},
      {"get_context", Json{{"changedPaths", Json::array({Json{{"path", "/x"}}})}},
       "Changed paths are relative to their repository."},
      // Past the checks: the workspace is looked up.
      {"search_code", Json{{"path", "a/..b"}, {"limit", 50}}, "Workspace no longer exists."},
  };
  for (const auto& c : cases) {
    auto called = corpus_call(context, "nope", c.operation, c.arguments, false);
    ASSERT_FALSE(called) << c.arguments.dump();
    EXPECT_EQ(called.error().text(), c.sentence) << c.arguments.dump();
  }
}

TEST(CorpusCall, ALocalWorkspaceRefusesTheHostedOperationsAndNeedsAServer) {
  quorvel::testing::TempDir dir;
  TeamContext context;
  context.env = projects::workspace_env_in(dir.path(), [] {
    return Result<store::SharedSessionRows>(std::make_shared<const store::SessionRows>());
  });
  // The personal workspace is found even in an empty folder. It has no server set up either, yet
  // the operation is refused first, so the user is not sent to the settings for something a local
  // server could not do.
  EXPECT_EQ(corpus_call(context, "personal", "get_context", Json::object(), false).error().text(),
            "get_context needs the workspace's zuf index, and this workspace searches a local "
            "CocoIndex. Use search_code.");
  EXPECT_EQ(
      corpus_call(context, "personal", "search_code", Json::object(), false).error().text(),
      "No CocoIndex connection in this workspace. Open Settings \u2192 Team \u2192 Code search.");
}

TEST(CorpusTool, ARequestOfASessionThatIsGoneIsAnsweredUnavailable) {
  // Called for its effect: the test home is settled before the session is looked up in the data
  // folder.
  quorvel::testing::test_home();
  TeamContext context;
  // The tool's answer is plain text even on failure, so the reason reaches the agent as a
  // sentence.
  EXPECT_EQ(corpus_tool_answer(context, "no-such-session", Json{{"operation", "search_code"}}),
            "Workspace corpus unavailable: Session no longer exists");
}

TEST(RemoteRepository, OnlyGithubRemotesNameARepository) {
  // Exactly an owner and a name must follow the host, so one part or three give nothing. A final
  // .git is removed, also with a slash after it. The scheme is matched as written, which is why
  // the HTTPS row gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://github.com/acme/api.git", "acme/api"},
      {"https://github.com/acme/api.git/", "acme/api"},
      {"git@github.com:acme/api", "acme/api"},
      {"ssh://git@github.com/acme/api.git", "acme/api"},
      {"https://github.com/acme", std::nullopt},
      {"https://github.com/acme/api/tree", std::nullopt},
      {"https://github.com/acme/", std::nullopt},
      {"https://gitlab.com/acme/api", std::nullopt},
      {"HTTPS://github.com/acme/api", std::nullopt},
  };
  for (const auto& [url, expected] : cases)
    EXPECT_EQ(github_repository_of_remote(url), expected) << url;
}

TEST(RepositoryNames, OwnerSlashNameOfPlainCharacters) {
  // The name may begin with a hyphen or an underscore, but the owner may not begin with a hyphen
  // or a dot. A dot inside the owner is fine, as in o.k, while a name of two dots is refused.
  for (std::string name : {"octo/hello-world", "octo/-x", "o.k/_x"})
    EXPECT_TRUE(valid_repository_name(name)) << name;
  for (std::string name : {"octo", "octo/", "/x", "./x", "octo/..", "-octo/x", "octo/hello/world",
                           "", "octo/h\xc3\xa9"})
    EXPECT_FALSE(valid_repository_name(name)) << name;
  // The limit counts the whole text: \"o/\" with 198 characters makes 200 and passes, one more
  // makes 201 and fails.
  EXPECT_FALSE(valid_repository_name("o/" + std::string(199, 'x')));
  EXPECT_TRUE(valid_repository_name("o/" + std::string(198, 'x')));
}

TEST(Refusals, IndexAndFreshnessSentences) {
  const auto body = [](std::string message) { return Json{{"error", {{"message", message}}}}; };
  // The service's own message is ignored for a 401, whereas the 409 below shows it when there is
  // one and falls back to a fixed sentence otherwise.
  EXPECT_EQ(
      index_error_message(401, body("whatever")),
      "This computer was signed out of the workspace. An owner removed its access, or the key was "
      "revoked. Sign in again, or ask for a new invitation.");
  // A 404 has two meanings, told apart by the message after its outer spaces are trimmed: this one
  // means lost access, and one without a message means there is no hosted index.
  EXPECT_EQ(index_error_message(404, body(" Vault not found. ")),
            "This computer no longer has access to the workspace. An owner changed or removed this "
            "member's access. Ask an owner to restore it, then sign in again.");
  EXPECT_EQ(index_error_message(404, Json()), kNoHostedIndex);
  EXPECT_EQ(index_error_message(409, body("Busy now.")), "Busy now.");
  EXPECT_EQ(index_error_message(409, Json()), "A refresh is already running for this workspace.");
  EXPECT_EQ(index_error_message(429, Json()),
            "The index was refreshed a moment ago. Try again shortly.");
  // The body is a bare string here and not an object, so no message can be read and the status
  // alone is reported.
  EXPECT_EQ(index_error_message(500, Json("")), "zuf refused the request (500).");

  EXPECT_EQ(freshness_note(Json{{"repository", "acme/api"}, {"state", "behind"}}),
            "acme/api is behind");
  // A repository without a state is noted as unknown. No note is made when the state is current,
  // or when there is no repository to name.
  EXPECT_EQ(freshness_note(Json{{"repository", "acme/api"}}), "acme/api is unknown");
  EXPECT_EQ(freshness_note(Json{{"repository", "acme/api"}, {"state", "current"}}), std::nullopt);
  EXPECT_EQ(freshness_note(Json{{"state", "behind"}}), std::nullopt);
}

TEST(TeamRecords, DecodeStrictlyAndWriteEveryMember) {
  // The unknown member \"extra\" is ignored and the absent invitations become an empty list, but
  // an empty object fails because required members are missing.
  auto team = json::read<NimbraTeam>(
      R"({"organizationId":"o","role":"owner","you":"u1","canManage":false,"extra":1,
          "members":[{"id":"m","userId":"u1","role":"r","name":"n","email":"e",
                      "devices":[{"id":"d","label":"l"}]}]})");
  ASSERT_TRUE(team) << team.error().text();
  EXPECT_TRUE(team->invitations.empty());
  // Writing is fuller than reading: members absent from the input come out as null or false, so a
  // reader finds every key.
  EXPECT_EQ(json::write(team->members[0].devices[0]),
            R"({"id":"d","label":"l","client":null,"lastUsedAt":null,"current":false})");
  EXPECT_FALSE(json::read<NimbraTeam>("{}"));
  // The time must be a whole number that is not negative, so both -1 and 1.5 are refused.
  EXPECT_FALSE(json::read<NimbraDevice>(R"({"id":"d","label":"l","lastUsedAt":-1})"));
  EXPECT_FALSE(json::read<NimbraDevice>(R"({"id":"d","label":"l","lastUsedAt":1.5})"));
  // A record can also be given as an array, read by position: the fourth element is the manage
  // flag and the fifth the members. The invitations may be left off the end.
  auto as_array = json::read<NimbraTeam>(R"(["o","owner","u1",true,[]])");
  ASSERT_TRUE(as_array) << as_array.error().text();
  EXPECT_TRUE(as_array->can_manage);
}

TEST(OrganizationAddress, KeepsTheBasePathInFront) {
  EXPECT_EQ(nimbra_organization_url("https://h.example", "org1", "members").value(),
            "https://h.example/v1/organizations/org1/members");
  // The slash at the end of the base is not doubled, and without a last part the address stops at
  // the organization.
  EXPECT_EQ(nimbra_organization_url("https://h.example/api/", "org1", std::nullopt).value(),
            "https://h.example/api/v1/organizations/org1");
  // A slash in the id would add a segment to the path, so the id is refused instead of being put
  // into the address.
  EXPECT_EQ(nimbra_organization_url("https://h.example", "org/1", "members").error().text(),
            "Invalid zuf corpus ID.");
}

}  // namespace
}  // namespace quorvel::team
