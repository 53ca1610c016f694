// What a prompt's attached paths become before the agent sees the prompt:
//  - pictures the agent can look at (PNG, JPEG, GIF, WebP) are sent as
//    pictures, a PNG or JPEG first fitted to 2000 pixels a side and
//    4,718,592 bytes; each sent picture is saved as a copy in the session's
//    attachments folder;
//  - TIFF, BMP, HEIC, HEIF and AVIF pictures of at most 32 MiB are converted
//    to PNG (or JPEG, when only that fits) and sent with a line saying so;
//  - any other file, and a picture that cannot be sent, becomes the line
//    "Attached file: {path}", so the agent reads it itself;
//  - a folder, and a path that cannot be described (missing, a broken
//    link), are left out without a line.
// A link is followed: a link to a picture is a picture, one to a folder a
// folder. Only pictures are read, each at most 32 MiB.
//
// Threads: any; blocking file and picture work, one attachment at a time:
// call from a worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::attachments {

inline constexpr std::string_view kAttachmentsLogTarget = "qib_lib::attachments";
inline constexpr std::uint64_t kPreviewMaxBytes = 5'242'880;
inline constexpr std::uint64_t kDecodeMaxBytes = 33'554'432;
inline constexpr std::uint64_t kPromptPictureMaxBytes = 4'718'592;
inline constexpr std::uint32_t kPromptPictureMaxSide = 2000;
// What all pictures of one sandboxed prompt may carry together.
inline constexpr std::uint64_t kSandboxPicturesBudget = 716'800;

// One attached path as the interface shows it; `preview` only for an
// `is_image` file ("data:{mime};base64,{bytes}").
struct AttachmentInfo {
  std::string path;
  std::string name;
  std::optional<std::string> mime_type;
  std::uint64_t size = 0;
  bool is_image = false;
  bool is_folder = false;
  std::optional<std::string> preview;
};

// Follows links; fails with "could not stat path" or "could not read image".
Result<AttachmentInfo> describe_attachment(const std::string& path);

struct PromptImage {
  std::string path;  // the saved copy
  std::string mime_type;
  std::string data;  // base64
};

struct PreparedPrompt {
  std::string text;
  std::vector<PromptImage> images;
  // The attached paths the agent is told of as files, in order.
  std::vector<std::string> files;
};

// The folder that keeps the session's saved pictures, made on first use.
using AttachmentsFolder = std::function<Result<std::filesystem::path>()>;

// Where the agent cannot read this computer's files (a sandboxed session's
// cloud task): the files, folders and paths that would be "Attached file:"
// lines or left out are handed over at once, in order, and answered with the
// lines for each, which take their places in the message. Its pictures
// share kSandboxPicturesBudget: each gets an equal part of what the earlier
// ones left and may be scaled down to fit it; a GIF or WebP that does not
// fit as it is gets converted, and a converted picture's line says that its
// original is not in the workspace.
using ElsewhereFiles = std::function<std::vector<std::vector<std::string>>(
    const std::vector<std::filesystem::path>& paths)>;

// The message followed by the attachments' lines, and the pictures in the
// order they were accepted. Fails (nothing is to be sent) when a picture
// cannot be read or its copy cannot be saved.
Result<PreparedPrompt> prepare_prompt_attachments(const std::string& message,
                                                  const std::vector<std::string>& attachments,
                                                  const AttachmentsFolder& folder,
                                                  const ElsewhereFiles& elsewhere = {});

}  // namespace quorvel::attachments
