/*
 * Checks the functions that rewrite a tool result: explaining a picture that came back as
 * undecodable text, adding or replacing text elements, and cutting long output into chunks that
 * can be elided. Results are JSON arrays of typed elements, which the tests build by hand or with
 * a small helper. Chunking and eliding share one shape: chunk_result returns a list of strings,
 * and elide_chunks takes such a list with the indexes to drop. An empty optional from these
 * functions means that the result stays as it is.
 */
#include "sandbox/agent/result_review.h"

#include <gtest/gtest.h>

namespace quorvel::sandbox {
namespace {

using nlohmann::json;
using namespace std::string_literals;

json text_content(std::string text) { return json::array({{{"type", "text"}, {"text", text}}}); }

TEST(ResultReview, UndecodablePicturesAreExplained) {
  struct Case {
    std::string path;
    std::string text;
    std::optional<std::string> begins;  // none: left alone
  };
  // The s suffix keeps zero bytes that a plain literal would end at. A .HEIC path alone is not
  // enough: the text must also hold damage such as U+FFFD. With no path, the ftyp brand decides,
  // so avif is explained and isom is not.
  const std::vector<Case> cases = {
      {"shot.png", "II\x2a\x00rest"s, "shot.png is a TIFF image."},
      {"a/b.HEIC", "garbled \xEF\xBF\xBD bytes", "a/b.HEIC is a HEIC image."},
      {"a/b.HEIC", "clean text", std::nullopt},
      {"", "\0\0\0\x1c"s + "ftypavif....", "This file is a AVIF image."},
      {"", "\0\0\0\x1c"s + "ftypisom....", std::nullopt},
      {".tiff", "x\0y"s, std::nullopt},
  };
  for (const auto& c : cases) {
    const json input = c.path.empty() ? json::object() : json{{"path", c.path}};
    const auto explained = review_undecodable_image(input, text_content(c.text));
    ASSERT_EQ(explained.has_value(), c.begins.has_value()) << c.path << " " << c.text;
    if (!explained) continue;
    ASSERT_EQ(explained->size(), 1u);
    EXPECT_TRUE((*explained)[0]["text"].get<std::string>().starts_with(*c.begins))
        << (*explained)[0]["text"];
  }
}

TEST(ResultReview, MarkedAndFilteredContentKeepOtherElements) {
  const json content = json::array({{{"type", "text"}, {"text", "a"}},
                                    {{"type", "image"}, {"data", "x"}},
                                    {{"type", "text"}, {"text", "b"}}});
  EXPECT_EQ(result_text(content), "a\nb");
  EXPECT_EQ(marked_content(content, "Careful.")[0]["text"], "Careful.");
  EXPECT_EQ(marked_content(content, "Careful.").size(), 4u);
  // Both text elements give way to one at the place of the first, and the image stays behind it.
  const json filtered = filtered_content(content, "short");
  EXPECT_EQ(filtered, json::array({{{"type", "text"}, {"text", "short"}},
                                   {{"type", "image"}, {"data", "x"}}}));
}

// The width includes the newline, so it must be at least 1.
std::string lines(std::size_t count, std::size_t width) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += std::string(width - 1, 'x') + "\n";
  return text;
}

TEST(ResultReview, LongOutputsAreChunkedByWholeLines) {
  EXPECT_FALSE(chunk_result(lines(1, 11'999)));
  const auto chunks = chunk_result(lines(120, 100));  // 12,000 units: target 1,500
  ASSERT_TRUE(chunks);
  // 12,000 units at 1,500 each make 8 chunks of 15 lines.
  EXPECT_EQ(chunks->size(), 8u);
  std::string joined;
  for (const auto& chunk : *chunks) joined += chunk;
  EXPECT_EQ(joined, lines(120, 100));
  // One line holding nearly everything makes too few chunks.
  EXPECT_FALSE(chunk_result(std::string(20'000, 'y') + "\n" + lines(10, 100)));
  // 48,001 units: the target grows past 2,000.
  const auto large = chunk_result(lines(1, 48'001 - 2'000 * 23) + lines(23, 2'000));
  ASSERT_TRUE(large);
  EXPECT_LE(large->size(), 24u);
}

TEST(ResultReview, ElidedChunksBecomeMarkers) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 6; ++i) chunks.push_back(lines(15, 100));  // 1,500 units each
  // Indexes 0 and 5 are the first and last chunks, which are kept; 9 and -1 are out of range, and
  // 1.5 and "2" are not integers.
  EXPECT_FALSE(elide_chunks(chunks, json::array({0, 5, 9, -1, 1.5, "2"})));
  EXPECT_FALSE(elide_chunks(chunks, json::array({1})));  // 1,500 units: too little
  // The repeated 3 counts once, and neighbours share one marker: 2 x 15 lines, 2 x 1,500
  // characters.
  const auto adjacent = elide_chunks(chunks, json::array({2, 3, 3}));
  ASSERT_TRUE(adjacent);
  const std::string marker =
      "[quorvel: 30 lines (3,000 characters) elided here as unrelated to the task. Rerun the "
      "call with a narrower command, pattern or range to read them.]\n";
  EXPECT_EQ(*adjacent, chunks[0] + chunks[1] + marker + chunks[4] + chunks[5]);
  const auto apart = elide_chunks(chunks, json::array({2, 4}));
  ASSERT_TRUE(apart);
  EXPECT_EQ(std::count(apart->begin(), apart->end(), '['), 2);
  EXPECT_NE(elision_marker(std::vector<std::string>{"one\n"}).find(" 1 line ("), std::string::npos);
  // Lines are counted by their newlines, so text without one counts as 0.
  EXPECT_NE(elision_marker(std::vector<std::string>{"none"}).find(" 0 lines ("), std::string::npos);
}

TEST(ResultReview, ToolSets) {
  for (std::string_view tool : {"bash", "workspace_memory", "read"})
    EXPECT_TRUE(is_guarded_tool(tool));
  EXPECT_FALSE(is_guarded_tool("write"));
  EXPECT_TRUE(is_filtered_tool("grep"));
  EXPECT_FALSE(is_filtered_tool("read"));
}

}  // namespace
}  // namespace quorvel::sandbox
