// Pictures of a session's agent events, copied into the session's
// attachments folder before the event is stored, so the history keeps them
// when the originals move or the agent's machine goes away:
//  - tool pictures: a finished tool call's pictures given as Base64 data
//    URLs are written out, pictures given as a path are copied; the stored
//    event names the copies;
//  - reply pictures: the Markdown image links of a local agent's reply that
//    name a file. A reply may name any path, so only regular PNG or JPEG
//    files inside the session's working tree or a temporary folder, of at
//    most 20 MiB, that decode within the size limits are copied, at most 8
//    per reply, each under a name derived from its content.
// Everything here degrades to archiving fewer pictures; nothing fails the
// event.
//
// Threads: any; the archiving functions block on the file system (run them
// from a worker, as the agent's event loop does).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "events/message_events.h"

namespace quorvel::session {

inline constexpr std::uint64_t kReplyPictureMaxBytes = 20'971'520;
inline constexpr std::size_t kReplyPicturesPerReply = 8;

// "<data dir>/attachments/<session id>", created when missing; an id that is
// not one of the session id rule fails with "Invalid task identity".
Result<std::filesystem::path> task_attachments_dir(const std::filesystem::path& data_dir,
                                                   std::string_view session_id);

// The file paths a reply links as pictures, in order and without
// duplicates; links inside code are not counted.
std::vector<std::string> find_reply_picture_links(std::string_view text);

// The folders reply pictures may come from, canonical and without
// duplicates: `cwd` unless it is at most two folders deep or the home
// folder or one of its ancestors, then "/tmp" and the temporary folder.
std::vector<std::filesystem::path> refuse_broad_root(const std::filesystem::path& cwd);

// Rewrites each tool picture to its copy in `folder` (a data URL loses its
// "url"), telling `archived` of each copy made; a picture that cannot be
// archived is logged and kept as it was.
void archive_tool_pictures(const Result<std::filesystem::path>& folder,
                           std::vector<events::ImageRef>& pictures,
                           const std::function<void(const std::string& path)>& archived = {});

// One candidate checked and copied; the error says why it was refused.
Result<events::ReplyPicture> archive_reply_picture(const std::string& candidate,
                                                   const std::filesystem::path& folder,
                                                   const std::vector<std::filesystem::path>& roots);

// The archived pictures of a reply, in the order of their links.
std::vector<events::ReplyPicture> archive_reply_pictures(
    std::string_view text, const Result<std::filesystem::path>& folder,
    const std::filesystem::path& cwd);

}  // namespace quorvel::session
