#include "memory/memory_arguments.h"

#include <gtest/gtest.h>

namespace quorvel::memory {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kUuid = "3f2a1c9e-8b7d-4e6f-9a0b-1c2d3e4f5a6b";

std::string verdict(const Json& request) {
  auto checked = check_memory_arguments(request, "quorvel-session:s1");
  if (auto* sentence = std::get_if<std::string>(&checked)) return *sentence;
  return "ok";
}

Json write_of(std::string path, std::string content, Json revision = nullptr,
              Json mutation = std::string(kUuid)) {
  Json arguments{{"path", path}, {"content", content}, {"revision", revision}};
  if (!mutation.is_null()) arguments["mutationId"] = mutation;
  return Json{{"operation", "write"}, {"arguments", arguments}};
}

std::string astral(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "\xF0\x9F\x98\x80";  // U+1F600
  return out;
}

TEST(MemoryPaths, RelativeNamesPassAndEveryEscapeFails) {
  const struct {
    std::string path;
    bool safe;
  } cases[] = {
      {"MEMORY.md", true},
      {"topics/build.md", true},
      {std::string(200, 'a') + "/" + std::string(199, 'a'), true},
      {std::string(200, 'a') + "/" + std::string(200, 'a'), false},
      // 204 characters, 404 UTF-16 units.
      {astral(40) + "/" + astral(40) + "/" + astral(40) + "/" + astral(40), true},
      {astral(40) + "/" + astral(40) + "/" + astral(40) + "/" + astral(40) + "/" + astral(40),
       false},
      {"", false},
      {"/etc/passwd", false},
      {"a//b", false},
      {"a/", false},
      {"a/../b", false},
      {"..", false},
      {".hidden/x", false},
      {"a/.git", false},
      {"a\\b", false},
      {"a[1]", false},
      {"a\tb", false},
      {"a\xC2\x85"
       "b",
       false},  // U+0085
      {std::string(255, 'x') + "/y", true},
      {std::string(256, 'x') + "/y", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_safe_memory_path(c.path), c.safe) << c.path.substr(0, 40);
}

TEST(MemoryArguments, EachRuleHasItsSentence) {
  const struct {
    Json request;
    std::string expected;
  } cases[] = {
      {Json{{"operation", "status"}}, "ok"},
      {Json{{"operation", "list"}, {"arguments", Json::array()}},
       "Memory arguments must be an object."},
      {Json{{"operation", "read"}, {"arguments", {{"path", "a.md"}, {"repositoryId", "r"}}}},
       "Memory arguments cannot select a workspace, member, repository or credential."},
      {Json{{"operation", "read"}, {"arguments", {{"path", 3}}}}, "Memory path must be text."},
      {Json{{"operation", "read"}, {"arguments", {{"path", "../x"}}}},
       "Use a relative memory path without traversal."},
      {Json{{"operation", "search"}, {"arguments", {{"limit", 1}}}}, "ok"},
      {Json{{"operation", "search"}, {"arguments", {{"limit", 50}}}}, "ok"},
      {Json{{"operation", "search"}, {"arguments", {{"limit", 0}}}},
       "Memory result limit must be 1–50."},
      {Json{{"operation", "search"}, {"arguments", {{"limit", 51}}}},
       "Memory result limit must be 1–50."},
      {Json{{"operation", "search"}, {"arguments", {{"limit", -3}}}},
       "Memory result limit must be 1–50."},
      {Json::parse(R"({"operation":"search","arguments":{"limit":5.0}})"),
       "Memory result limit must be 1–50."},
      {Json{{"operation", "search"}, {"arguments", {{"limit", "5"}}}},
       "Memory result limit must be 1–50."},
      {Json{{"operation", "write"}, {"arguments", {{"path", "a.md"}}}},
       "Memory writes need content."},
      {write_of("a.md", "x"), "ok"},
      {write_of("a.md", std::string(65'536, 'x')), "ok"},
      {write_of("a.md", std::string(65'537, 'x')),
       "A memory file is limited to 64 KiB. Split it into linked topic files."},
      {write_of("MEMORY.md", std::string(8'192, 'x')), "ok"},
      {write_of("MEMORY.md", std::string(8'193, 'x')),
       "MEMORY.md is limited to 8 KiB. Keep it to short context and links; move detail into "
       "linked topic files."},
      {write_of("sub/MEMORY.md", std::string(8'193, 'x')), "ok"},
      {Json{
           {"operation", "write"},
           {"arguments", {{"path", "a.md"}, {"content", "x"}, {"mutationId", std::string(kUuid)}}}},
       "Read the current repository revision first; use null for a new repository."},
      {write_of("a.md", "x", 7),
       "Read the current repository revision first; use null for a new repository."},
      {write_of("a.md", "x", "r1", "not-a-uuid"),
       "A memory write needs a stable UUID mutationId for safe retries."},
      {write_of("a.md", "x", "r1", "{3F2A1C9E-8B7D-4E6F-9A0B-1C2D3E4F5A6B}"), "ok"},
      {write_of("a.md", "x", "r1", "URN:uuid:3f2a1c9e-8b7d-4e6f-9a0b-1c2d3e4f5a6b"), "ok"},
      {Json{{"operation", "append"},
            {"arguments", {{"path", "a.md"}, {"content", "x"}, {"revision", nullptr}}}},
       "A memory write needs a stable UUID mutationId for safe retries."},
      {Json{{"operation", "search"}, {"arguments", {{"query", std::string(524'300, 'q')}}}},
       "Encoded memory arguments exceed 512 KB; split the entry into smaller topic files."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdict(c.request), c.expected) << c.request.dump().substr(0, 120);
}

TEST(MemoryArguments, WritesAreNamedByTheHostAndOtherOperationsKeepTheirSource) {
  Json write = write_of("a.md", "x", "r1");
  write["arguments"]["source"] = "the agent says so";
  auto checked = check_memory_arguments(write, "quorvel-session:s1");
  ASSERT_TRUE(std::holds_alternative<Json>(checked));
  EXPECT_EQ(std::get<Json>(checked)["source"], "quorvel-session:s1");
  EXPECT_EQ(std::get<Json>(checked)["mutationId"], kUuid);

  Json read{{"operation", "read"}, {"arguments", {{"path", "a.md"}, {"source", "mine"}}}};
  EXPECT_EQ(std::get<Json>(check_memory_arguments(read, "quorvel-session:s1"))["source"], "mine");
  EXPECT_EQ(std::get<Json>(check_memory_arguments(Json{{"operation", "list"}}, "x")),
            Json::object());

  // The inserted source counts toward the size limit.
  std::string near(524'288 - 200, 'c');
  Json big{{"operation", "append"},
           {"arguments",
            {{"query", near},
             {"content", "x"},
             {"path", "a.md"},
             {"revision", nullptr},
             {"mutationId", std::string(kUuid)}}}};
  EXPECT_EQ(verdict(big), "ok");
  EXPECT_EQ(std::get<std::string>(check_memory_arguments(big, std::string(200, 's'))),
            "Encoded memory arguments exceed 512 KB; split the entry into smaller topic files.");
}

}  // namespace
}  // namespace quorvel::memory
