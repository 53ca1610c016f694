// What a user attaches to an intake brief, read into the records the
// interface shows and hands back to the question rounds: text files whole
// (clipped), PDF documents as their text, pictures as data URLs. A file that
// cannot serve carries the sentence saying why instead; reading never fails
// the whole call.
//
// Threads: any thread; blocks on files and on the PDF reader (call from a
// worker).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "base/json_record.h"

namespace quorvel::sandbox::brief {

inline constexpr std::size_t kMaxMaterialFiles = 12;
inline constexpr std::size_t kMaxMaterialChars = 40'000;
inline constexpr std::uintmax_t kMaxImageBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kPdfTimeLimit{30};
// The PDF reader of this platform: poppler's pdftotext, found on the search path.
inline constexpr std::string_view kPdfTextProgram = "pdftotext";

inline constexpr std::string_view kCouldNotReadFile = "could not read the file";
inline constexpr std::string_view kCouldNotRunPdfReader = "could not run PDFKit";
inline constexpr std::string_view kPdfTookTooLong = "reading the PDF took more than 30 s";
inline constexpr std::string_view kPdfHasNoText =
    "the PDF has no text to read (a scan, or an image-only export); export it as text or attach "
    "the images";

struct Material {
  std::string path;
  std::string name;
  // "text", "pdf", "image", or empty for any other file.
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::string> image;  // "data:{mime};base64,{data}"
  std::optional<std::string> refused;
  bool operator==(const Material&) const = default;
};

constexpr auto json_schema(json::For<Material>) {
  return json::record<Material>("Material", json::required("path", &Material::path),
                                json::required("name", &Material::name),
                                json::required("kind", &Material::kind),
                                json::optional("text", &Material::text).omit_when_none(),
                                json::optional("image", &Material::image).omit_when_none(),
                                json::optional("refused", &Material::refused).omit_when_none());
}

struct MaterialReader {
  // The PDF reader's program; the platform's by default.
  std::string pdf_program = std::string(kPdfTextProgram);
  std::chrono::milliseconds pdf_limit = kPdfTimeLimit;
};

// At most 40,000 characters, then "\n[… {n} more characters were not read]".
std::string clip_material_text(std::string_view text);

// One record per path, for at most the first twelve, in order.
std::vector<Material> read_brief_material(const std::vector<std::string>& paths,
                                          const MaterialReader& reader = {});

}  // namespace quorvel::sandbox::brief
