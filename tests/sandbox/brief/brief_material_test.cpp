/*
 * Checks how attached files become material for a brief: text is read as it is, images become data
 * URLs, and PDFs go through an external reader program. A file that cannot be used still yields an
 * entry, with the reason in its refused field, so results can be matched to paths by position. The
 * tests write real files into a temporary directory and, for PDFs, swap the reader for small shell
 * scripts to force each outcome.
 */
#include "sandbox/brief/brief_material.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace quorvel::sandbox::brief {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

// The script needs the execute permission before it can be started as a reader.
void executable(const fs::path& path, const std::string& script) {
  write_file(path, script);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(BriefMaterial, EachFileIsReadByItsKindOrRefusedWithItsReason) {
  TempDir dir;
  write_file(dir / "spec.MD", "# Spec\n");
  // The filesystem library sees a leading dot as part of the name, so .env has no extension, which
  // the refusal spells out.
  write_file(dir / ".env", "KEY=1\n");
  write_file(dir / "notes.docx", "x");
  // These two bytes are not valid UTF-8, so the file is refused as unreadable and leaves no text.
  write_file(dir / "bad.txt", std::string("\xff\xfe", 2));
  // One character over the limit: the text is cut, and the note at its end says that 1 is missing.
  write_file(dir / "long.txt", std::string(kMaxMaterialChars + 1, 'a'));
  // Exactly at the limit is still accepted; the next file is one byte larger and is refused.
  write_file(dir / "pic.PNG", std::string(kMaxImageBytes, 'p'));
  write_file(dir / "big.jpg", std::string(kMaxImageBytes + 1, 'p'));
  write_file(dir / "dot.gif", "GIF");
  fs::create_directory(dir / "folder.md");
  const auto materials = read_brief_material(
      {(dir / "spec.MD").string(), (dir / ".env").string(), (dir / "notes.docx").string(),
       (dir / "missing.txt").string(), (dir / "bad.txt").string(), (dir / "long.txt").string(),
       (dir / "pic.PNG").string(), (dir / "big.jpg").string(), (dir / "dot.gif").string(),
       (dir / "..").string(), (dir / "folder.md").string()});
  ASSERT_EQ(materials.size(), 11u);
  EXPECT_EQ(materials[0],
            (Material{(dir / "spec.MD").string(), "spec.MD", "text", "# Spec\n", {}, {}}));
  EXPECT_EQ(materials[1].kind, "");
  EXPECT_EQ(materials[1].refused,
            "the intake reads Markdown, text, PDF and images; a .(no extension) file is none of "
            "those. Paste its content into the fields, or export it as one of those.");
  EXPECT_NE(materials[2].refused->find("a .docx file is none of those"), std::string::npos);
  EXPECT_EQ(materials[3].kind, "text");
  EXPECT_TRUE(materials[3].refused->starts_with("could not read the file: "))
      << *materials[3].refused;
  EXPECT_TRUE(materials[4].refused->starts_with("could not read the file: "));
  EXPECT_FALSE(materials[4].text);
  EXPECT_EQ(*materials[5].text,
            std::string(kMaxMaterialChars, 'a') + "\n[\u2026 1 more characters were not read]");
  EXPECT_TRUE(materials[6].image->starts_with("data:image/png;base64,cHBw"));
  EXPECT_EQ(materials[7].refused, "the image is 4 MB; the intake reads images up to 4 MB");
  EXPECT_EQ(materials[8].image, "data:image/gif;base64,R0lG");
  // A path ending in ".." has no file name of its own to show, so the whole path stands in.
  EXPECT_EQ(materials[9].name, (dir / "..").string());
  // A folder named like a text file is refused, not read as an empty text.
  EXPECT_EQ(materials[10].refused, "could not read the file: Is a directory (os error 21)");
  EXPECT_FALSE(materials[10].text);

  // Paths beyond the twelfth are dropped without an entry, so here the result is shorter than the
  // input.
  std::vector<std::string> thirteen(13, (dir / "spec.MD").string());
  EXPECT_EQ(read_brief_material(thirteen).size(), 12u);
}

// One page that says "Hello brief" (the reader rebuilds the missing cross-reference table).
constexpr std::string_view kSmallPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count "
    "1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 100]/Contents 4 0 "
    "R/Resources<</Font"
    "<</F1 5 0 R>>>>>>endobj\n4 0 obj<</Length 44>>stream\nBT /F1 18 Tf 20 40 Td (Hello brief) Tj "
    "ET\nendstream endobj\n5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\ntrailer<</"
    "Root 1 0 R>>\n%%EOF\n";

TEST(BriefMaterial, APdfIsReadAsTextWithinItsLimit) {
  TempDir dir;
  write_file(dir / "doc.pdf", std::string(kSmallPdf));
  // No reader is passed here, so this runs the default one on a real PDF; the scripts below ignore
  // the document's content.
  const auto real = read_brief_material({(dir / "doc.pdf").string()}).at(0);
  ASSERT_TRUE(real.text) << real.refused.value_or("");
  EXPECT_TRUE(real.text->starts_with("Hello brief\n")) << *real.text;
  struct Case {
    std::string script;
    std::optional<std::string> text;
    std::optional<std::string> refused;
  };
  // The outcomes in order: text is passed on unchanged; output of only blanks and a form feed
  // counts as no text; a failing exit reports what the reader wrote to standard error; and a
  // reader that outlives its limit is reported as too slow. With exec, the sleep replaces the
  // shell, so the process that was started is itself the one that overruns.
  const std::vector<Case> cases = {
      {"#!/bin/sh\nprintf 'Page one\\n'\n", "Page one\n", std::nullopt},
      {"#!/bin/sh\nprintf ' \\n\\f'\n", std::nullopt, std::string(kPdfHasNoText)},
      {"#!/bin/sh\necho 'Syntax Error: broken' >&2\nexit 1\n", std::nullopt,
       "PDFKit could not read the file: Syntax Error: broken"},
      {"#!/bin/sh\nexec sleep 60\n", std::nullopt, std::string(kPdfTookTooLong)},
  };
  for (const auto& c : cases) {
    executable(dir / "reader", c.script);
    // 1.5 seconds is far below the 60 that the last script sleeps, yet leaves the quick ones time
    // to finish.
    const MaterialReader reader{(dir / "reader").string(), std::chrono::milliseconds(1500)};
    const auto material = read_brief_material({(dir / "doc.pdf").string()}, reader).at(0);
    EXPECT_EQ(material.kind, "pdf");
    EXPECT_EQ(material.text, c.text) << c.script;
    EXPECT_EQ(material.refused, c.refused) << c.script;
  }
  const MaterialReader missing{(dir / "no-such-reader").string()};
  const auto material = read_brief_material({(dir / "doc.pdf").string()}, missing).at(0);
  EXPECT_TRUE(material.refused->starts_with("could not run PDFKit: ")) << *material.refused;
}

}  // namespace
}  // namespace quorvel::sandbox::brief
