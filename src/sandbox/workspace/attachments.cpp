/*
 * Copies the files and folders attached to a message into a cloud sandbox and returns, for each
 * path, the lines that tell what became of it. Paths are first sorted on local metadata against
 * one shared `Budget`; if anything is left to send, the task's file interface is opened, a free
 * name is chosen for each attachment, and several threads write the files. Failures are kept as a
 * `Reason`, on the whole attachment or on one file of a folder, and turned into text at the end.
 * Names must be chosen before writing starts.
 */
#include "sandbox/workspace/attachments.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/hash.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "sandbox/land/credential_names.h"
#include "sandbox/land/inside_root.h"
#include "sandbox/land/workspace_path.h"
#include "sandbox/store/cloud_services.h"
#include "sandbox/workspace/bounded_read.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::size_t kErrorTextChars = 160;
constexpr std::size_t kLeftOutShown = 5;
constexpr std::uint64_t kMebibyte = 1024 * 1024;

enum class Kind {
  kTooLarge,
  kLink,
  kNotFile,
  kCredential,
  kUnsafeName,
  kUnreadable,
  kOverBytes,
  kOverFiles,
  kNoFile,
  kNotTaken,
};

// Why an attachment, or one file in it, was not taken. `full_reason` words it for an attachment
// refused as a whole, `short_label` for an entry in a folder's left-out list.
struct Reason {
  Kind kind;
  std::uint64_t size = 0;  // too large
  std::string detail;      // unreadable: the system's text; not taken: the error text
};

Reason reason(Kind kind) { return Reason{kind, 0, {}}; }
Reason too_large(std::uint64_t size) { return Reason{Kind::kTooLarge, size, {}}; }
Reason unreadable(const Error& error) { return Reason{Kind::kUnreadable, 0, error.text()}; }
Reason not_taken(std::string_view error_text) {
  return Reason{Kind::kNotTaken, 0, std::string(error_text)};
}

// Invalid bytes are repaired before the characters are counted, so the cut falls between
// characters. A text of 160 characters stays whole; one of 161 becomes its first 160 and an
// ellipsis.
std::string cut_error_text(std::string_view raw) {
  std::string text = text::to_valid_utf8(raw);
  if (text::count_chars(text) <= kErrorTextChars) return text;
  return std::string(text::take_chars(text, kErrorTextChars)) + "…";
}

// The fixed wording has no full stop at its end, because `lines_of` places it after the
// attachment's name and adds one.
std::string full_reason(const Reason& why) {
  switch (why.kind) {
    case Kind::kTooLarge:
      return fmt::format("it is {}, and a sandboxed task takes files up to {}",
                         mebibytes_text(why.size), mebibytes_text(kMaxAttachmentFileBytes));
    case Kind::kLink:
      return "it is a link, and links are not followed into the sandbox";
    case Kind::kNotFile:
      return "it is not a regular file or a folder";
    case Kind::kCredential:
      return "its name marks a credential, which stays on this computer";
    case Kind::kUnsafeName:
      return "its name cannot be written in the sandbox";
    case Kind::kUnreadable:
      return fmt::format("it could not be read ({})", why.detail);
    case Kind::kOverBytes:
      return fmt::format("it would take this message's attachments past {}",
                         mebibytes_text(kMaxAttachmentBytes));
    case Kind::kOverFiles:
      // The number is written out, not formatted from `kMaxAttachmentFiles`, so the two have to be
      // changed together.
      return "it would take this message's attachments past 10,000 files";
    case Kind::kNoFile:
      return "it holds no file a sandboxed task can take";
    case Kind::kNotTaken:
      return fmt::format("the cloud sandbox did not take it ({})", cut_error_text(why.detail));
  }
  return {};
}

std::string short_label(const Reason& why) {
  switch (why.kind) {
    case Kind::kTooLarge:
      return fmt::format("over {}", mebibytes_text(kMaxAttachmentFileBytes));
    case Kind::kLink:
      return "a link";
    case Kind::kNotFile:
      return "not a regular file";
    case Kind::kCredential:
      return "a credential's name";
    case Kind::kUnsafeName:
      return "a name the sandbox cannot hold";
    case Kind::kUnreadable:
      return "unreadable";
    case Kind::kOverBytes:
    case Kind::kOverFiles:
      return "over the budget";
    case Kind::kNoFile:
      return "empty";
    case Kind::kNotTaken:
      return "not taken by the sandbox";
  }
  return {};
}

struct FolderFile {
  std::string relative;
  std::uint64_t size = 0;
  std::optional<Reason> failed;  // set when its write did not happen
};

struct LeftOut {
  std::string relative;
  Reason why;
};

// One attached path, carried through all the steps. `refused` settles it as a whole; otherwise a
// folder's entries are divided between `files` and `left_out`. `workspace_name` stays unset until
// `choose_workspace_names` finds a free one, and `write_one` dereferences it without a test.
struct Attachment {
  fs::path source;
  std::string name;
  bool folder = false;
  std::uint64_t size = 0;         // a file attached by itself
  std::optional<Reason> refused;  // the attachment as a whole
  std::vector<FolderFile> files;  // a folder's files taken
  std::vector<LeftOut> left_out;
  std::optional<std::string> workspace_name;

  // A file attached by itself has work without any entry in `files`; a folder needs at least one.
  // The later steps filter with this, so setting `refused` is enough to take an attachment out of
  // them.
  bool has_work() const { return !refused && (!folder || !files.empty()); }
};

// What the message has taken so far.
struct Budget {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// This repaired copy names the attachment in the report and in the sandbox, while `source` keeps
// the raw bytes for opening. A path without a last component is shown whole, so its report line
// still identifies it.
std::string attachment_name(const fs::path& path) {
  const std::string whole = text::to_valid_utf8(path.native());
  std::string_view last = paths::last_component(whole);
  return last.empty() ? whole : std::string(last);
}

// Letter case is ignored because on some file systems ".GIT" and ".git" are the same folder.
bool is_git_folder_name(std::string_view name) {
  if (name.size() != 4) return false;
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == ".git";
}

// `lstat` describes a link itself and not its target, which is what lets callers refuse links. A
// successful result holds a filled optional, and a missing path is an error, so callers
// dereference twice after one test.
Result<std::optional<struct stat>> stat_without_following(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return std::optional<struct stat>(info);
  return fail(Error::from_errno(errno));
}

// Judges a file attached by itself; the first test that fails gives the reason. A refused file is
// not charged to the budget, so a smaller one later in the message may still fit. A total exactly
// at the byte limit is accepted.
void sort_file(Attachment& attachment, Budget& budget) {
  auto info = stat_without_following(attachment.source);
  if (!info) {
    attachment.refused = unreadable(info.error());
    return;
  }
  const auto mode = (*info)->st_mode;
  if (S_ISLNK(mode)) {
    attachment.refused = reason(Kind::kLink);
  } else if (!S_ISREG(mode)) {
    attachment.refused = reason(Kind::kNotFile);
  } else if (!paths::is_single_component(attachment.name) || is_git_folder_name(attachment.name) ||
             !check_workspace_path(attachment.name)) {
    // A path with no last name (such as "/a/..") would not stay one name below the folder.
    attachment.refused = reason(Kind::kUnsafeName);
  } else if (static_cast<std::uint64_t>((*info)->st_size) > kMaxAttachmentFileBytes) {
    attachment.refused = too_large(static_cast<std::uint64_t>((*info)->st_size));
  } else if (budget.files >= kMaxAttachmentFiles) {
    attachment.refused = reason(Kind::kOverFiles);
  } else if (budget.bytes + static_cast<std::uint64_t>((*info)->st_size) > kMaxAttachmentBytes) {
    attachment.refused = reason(Kind::kOverBytes);
  } else {
    attachment.size = static_cast<std::uint64_t>((*info)->st_size);
    budget.files += 1;
    budget.bytes += attachment.size;
  }
}

// Walks an attached folder depth first, the last folder found first, each
// folder's entries in byte order. Stops with the whole folder refused when
// it would take the message past a limit.
void walk_folder(Attachment& attachment, Budget& budget) {
  // Folders still to be read, as paths relative to the attached one; the empty string stands for
  // the attached folder itself.
  std::vector<std::string> stack{""};
  std::size_t counted = 0;
  // This folder's own tally. It is added to the message's budget after a completed walk, so a
  // folder refused on the way uses up nothing.
  Budget folder;
  const auto refuse_whole = [&](Kind kind) {
    attachment.refused = reason(kind);
    attachment.files.clear();
    attachment.left_out.clear();
  };
  while (!stack.empty()) {
    const std::string at = std::move(stack.back());
    stack.pop_back();
    const fs::path dir = at.empty() ? attachment.source : attachment.source / at;
    std::vector<std::string> names;
    std::error_code error;
    // The error-code overloads report an unreadable folder without throwing. A failure part way
    // also ends the loop, and the names gathered so far are dropped, so a folder is not taken on a
    // partial listing.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      names.push_back(it->path().filename().native());
    }
    if (error) {
      // An unreadable attached folder refuses the attachment; an unreadable subfolder becomes one
      // left-out entry and the walk goes on.
      if (at.empty()) {
        attachment.refused = unreadable(Error::from_errno(error.value()));
        return;
      }
      attachment.left_out.push_back({at, unreadable(Error::from_errno(error.value()))});
      continue;
    }
    std::ranges::sort(names);
    for (const auto& name : names) {
      // Counted ahead of the filters, so subfolders, links and ".git" entries use up the allowance
      // too. The first entry past `kMaxFolderEntries` refuses the whole folder.
      if (++counted > kMaxFolderEntries) return refuse_whole(Kind::kOverFiles);
      // Skipped at any depth, be it a file or a folder, and without a left-out entry.
      if (is_git_folder_name(name)) continue;
      const std::string relative = at.empty() ? name : at + "/" + name;
      // The path is later sent as a JSON string, which must be valid UTF-8. Testing `name` alone
      // is enough, since each parent folder passed the same test before it was put on the stack.
      // The left-out entry shows a repaired spelling.
      if (!text::is_valid_utf8(name)) {
        attachment.left_out.push_back({text::to_valid_utf8(relative), reason(Kind::kUnsafeName)});
        continue;
      }
      auto info = stat_without_following(dir / name);
      if (!info) {
        attachment.left_out.push_back({relative, unreadable(info.error())});
        continue;
      }
      const auto mode = (*info)->st_mode;
      if (S_ISDIR(mode)) {
        stack.push_back(relative);
        continue;
      }
      if (S_ISLNK(mode) || !S_ISREG(mode)) {
        attachment.left_out.push_back(
            {relative, reason(S_ISLNK(mode) ? Kind::kLink : Kind::kNotFile)});
        continue;
      }
      // The path is checked with the attached folder's own name in front, so that name is judged
      // along with the part below it.
      const std::string workspace_path = attachment.name + "/" + relative;
      const auto size = static_cast<std::uint64_t>((*info)->st_size);
      if (!check_workspace_path(workspace_path)) {
        attachment.left_out.push_back({relative, reason(Kind::kUnsafeName)});
      } else if (names_a_credential(workspace_path)) {
        attachment.left_out.push_back({relative, reason(Kind::kCredential)});
      } else if (size > kMaxAttachmentFileBytes) {
        attachment.left_out.push_back({relative, too_large(size)});
      } else if (budget.files + folder.files + 1 > kMaxAttachmentFiles) {
        // The sum covers earlier attachments, this folder so far and the file at hand; a total
        // equal to the limit is still taken.
        return refuse_whole(Kind::kOverFiles);
      } else if (budget.bytes + folder.bytes + size > kMaxAttachmentBytes) {
        return refuse_whole(Kind::kOverBytes);
      } else {
        attachment.files.push_back({relative, size, std::nullopt});
        folder.files += 1;
        folder.bytes += size;
      }
    }
  }
  // With nothing to send the report is a single refusal line, so the reasons of the separate
  // entries are dropped.
  if (attachment.files.empty()) {
    attachment.refused = reason(Kind::kNoFile);
    attachment.left_out.clear();
    return;
  }
  budget.files += folder.files;
  budget.bytes += folder.bytes;
}

// Whatever is not a real folder goes to `sort_file`, including a link to a folder, which is
// refused there as a link, and a path that cannot be examined, whose error `sort_file` records
// after a second `lstat`.
void sort_attachment(Attachment& attachment, Budget& budget) {
  auto info = stat_without_following(attachment.source);
  if (info && S_ISDIR((*info)->st_mode)) {
    attachment.folder = true;
    walk_folder(attachment, budget);
  } else {
    sort_file(attachment, budget);
  }
}

// The id becomes one component of the paths on the task's side, so '/' and '.' must not get
// through. The length has to be 1 to 128.
bool is_valid_task_identity(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::ranges::all_of(
      id, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// One call to the task's file interface within `limit`.
class TaskFiles {
 public:
  TaskFiles(TaskFileCall call, Clock& clock) : call_(std::move(call)), clock_(clock) {}

  // Turns an exception or a late answer into an error, so callers have one kind of failure to
  // handle. Lateness is judged after the call returns: it does not interrupt a call that overruns.
  // A success that arrives late is reported as no answer, although the operation may have taken
  // effect in the sandbox.
  Result<Json> within(std::chrono::milliseconds limit, std::string_view operation,
                      const Json& body) const {
    const auto deadline = clock_.monotonic_now() + limit;
    Result<Json> reply = fail("the cloud sandbox gave no answer");
    try {
      reply = call_(operation, body, deadline);
    } catch (const std::exception& thrown) {
      reply = fail(std::string(thrown.what()));
    }
    if (clock_.monotonic_now() > deadline) return fail(no_answer_text(limit));
    return reply;
  }

 private:
  // The writer threads share one `TaskFiles`, so this callable and the clock must allow calls from
  // several threads at once.
  TaskFileCall call_;
  Clock& clock_;
};

std::string task_path(std::string_view relative) {
  return fmt::format("{}/{}", kTaskWorkspaceRoot, relative);
}

// Opens the task's file interface, or the text every remaining file is refused with.
Result<TaskFileCall> open_task(std::string_view sandbox_id, const AttachmentServices& services,
                               Clock& clock) {
  // The time starts before the record is loaded, so a slow load leaves less for opening the
  // interface.
  const auto deadline = clock.monotonic_now() + std::chrono::milliseconds(kTaskOpenTimeLimit);
  auto record =
      services.load_record ? services.load_record(sandbox_id) : load_sandbox_state(sandbox_id);
  if (!record) return fail(std::string(kRecordUnreadable));
  if (record->backend != SandboxBackend::kCloud) return fail(std::string(kSandboxNotRunning));
  // Loading has a default when its hook is empty; opening has none, so an empty hook is an error.
  if (!services.open_task_files) return fail(std::string(kNoCloudSandboxClient));
  auto opened = services.open_task_files(record->source, record->id, deadline);
  if (clock.monotonic_now() > deadline) return fail(no_answer_text(kTaskOpenTimeLimit));
  if (!opened) return fail(opened.error().text());
  return opened;
}

// A reply of any other shape counts as "does not exist", which makes the candidate name free.
bool reply_says_exists(const Json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("exists");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// Finds a name that is free both in the sandbox and within this message. Names chosen here have no
// file behind them yet, so "stat" cannot report them and `chosen` has to: two files called "a.txt"
// become "a.txt" and "a-2.txt" when the sandbox holds neither. A failed check refuses that
// attachment alone, and the next one is still tried.
void choose_workspace_names(std::vector<Attachment>& attachments, std::string_view sandbox_id,
                            const TaskFiles& files) {
  std::set<std::string, std::less<>> chosen;
  for (auto& attachment : attachments) {
    if (!attachment.has_work()) continue;
    for (std::uint64_t number = 1;; ++number) {
      std::string candidate =
          number == 1 ? attachment.name
                      : attachment_name_candidate(attachment.name, attachment.folder, number);
      if (chosen.contains(candidate)) continue;
      const Json body = {
          {"path", task_path(fmt::format("{}/{}/{}", kAttachmentsFolder, sandbox_id, candidate))}};
      auto reply = files.within(kNameCheckTimeLimit, "stat", body);
      if (!reply) {
        attachment.refused = not_taken(reply.error().text());
        break;
      }
      if (reply_says_exists(*reply)) continue;
      chosen.insert(candidate);
      attachment.workspace_name = std::move(candidate);
      break;
    }
  }
}

// Indices into the attachments and a folder's `files`. They stay valid because neither vector
// changes size while the jobs exist, and they lead each outcome back to its place.
struct WriteJob {
  std::size_t attachment;
  std::optional<std::size_t> file;  // none for a file attached by itself
};

// Opens, checks, reads and sends one file; no value means it was written. Time has passed since
// sorting, so type and size are tested again, this time on the open descriptor, which stays with
// the same file even if the path is replaced. It runs on several threads at once and changes
// nothing in `attachment`.
std::optional<Reason> write_one(const Attachment& attachment, const WriteJob& job,
                                std::string_view sandbox_id, const TaskFiles& files) {
  std::string relative =
      fmt::format("{}/{}/{}", kAttachmentsFolder, sandbox_id, *attachment.workspace_name);
  UniqueFd fd;
  if (job.file) {
    const auto& entry = attachment.files[*job.file];
    // Opened from the folder's descriptor down, so a link planted after the
    // walk cannot lead the read outside the attached folder.
    auto opened = open_file_below_root(attachment.source, entry.relative);
    if (!opened) {
      const bool link = opened.error().kind() == ErrorKind::kRefused;
      return link ? reason(Kind::kLink) : unreadable(opened.error());
    }
    fd = std::move(*opened);
    relative += "/" + entry.relative;
  } else {
    // `O_NOFOLLOW` makes a link that has since taken the file's place fail with `ELOOP`.
    // `O_NONBLOCK` keeps the open from waiting if the path is now a FIFO, which the `fstat` test
    // below then refuses.
    fd.reset(::open(attachment.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
      return errno == ELOOP ? reason(Kind::kLink) : unreadable(Error::from_errno(errno));
  }
  // The name on the task's side stays below its folder whatever the file was called.
  if (!check_workspace_path(relative)) return reason(Kind::kUnsafeName);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unreadable(Error::from_errno(errno));
  if (!S_ISREG(info.st_mode)) return reason(Kind::kNotFile);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxAttachmentFileBytes) {
    return too_large(static_cast<std::uint64_t>(info.st_size));
  }
  auto bytes = read_at_most(fd.get(), kMaxAttachmentFileBytes);
  if (!bytes) return unreadable(bytes.error());
  // The file outgrew the limit after `fstat`. Its full size is not known here, so the smallest
  // size over the limit is reported.
  if (!*bytes) return too_large(kMaxAttachmentFileBytes + 1);
  const auto limit = attachment_write_time_limit((*bytes)->size());
  Json body = {{"path", task_path(relative)}, {"content", hash::base64_encode(**bytes)}};
  // `body` holds the encoded copy by now. Releasing the raw bytes keeps each writer from holding
  // the file twice during the upload; the time limit was taken from their size beforehand.
  bytes->reset();
  auto written = files.within(limit, "write", body);
  if (!written) return not_taken(written.error().text());
  return std::nullopt;
}

// Writes every file taken, at most `kAttachmentWritesAtOnce` at a time, in
// the order of the attachments and of each folder's walk.
void write_files(std::vector<Attachment>& attachments, std::string_view sandbox_id,
                 const TaskFiles& files) {
  std::vector<WriteJob> jobs;
  for (std::size_t a = 0; a < attachments.size(); ++a) {
    if (!attachments[a].has_work()) continue;
    if (!attachments[a].folder) {
      jobs.push_back({a, std::nullopt});
      continue;
    }
    for (std::size_t f = 0; f < attachments[a].files.size(); ++f) jobs.push_back({a, f});
  }
  // Sized in full before the threads start. Each writer stores into the slots of the jobs it drew,
  // so the vector needs no lock.
  std::vector<std::optional<Reason>> outcomes(jobs.size());
  std::atomic<std::size_t> next{0};
  {
    // Leaving this block destroys the `jthread`s, which joins them, so all outcomes are in place
    // before they are read below.
    std::vector<std::jthread> writers;
    const std::size_t count = std::min(kAttachmentWritesAtOnce, jobs.size());
    for (std::size_t i = 0; i < count; ++i) {
      writers.emplace_back([&] {
        // Each increment hands an index to one writer. With three jobs and two writers, 0, 1 and 2
        // are written, and drawing 3 and 4 ends the two loops.
        for (std::size_t j = next++; j < jobs.size(); j = next++) {
          outcomes[j] = write_one(attachments[jobs[j].attachment], jobs[j], sandbox_id, files);
        }
      });
    }
  }
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (!outcomes[j]) continue;
    auto& attachment = attachments[jobs[j].attachment];
    // A failed file inside a folder costs that file alone, while a file attached by itself is the
    // whole attachment.
    if (jobs[j].file) {
      attachment.files[*jobs[j].file].failed = outcomes[j];
    } else {
      attachment.refused = outcomes[j];
    }
  }
  for (auto& attachment : attachments) {
    if (!attachment.folder || attachment.refused) continue;
    bool moved = false;
    for (const auto& file : attachment.files) {
      if (!file.failed) continue;
      // The file also stays in `files` with `failed` set, because `lines_of` counts the entries
      // without it.
      attachment.left_out.push_back({file.relative, *file.failed});
      moved = true;
    }
    if (moved) {
      // Merges the new entries with those from the walk in path order. Without new entries the
      // list keeps the order of the walk.
      std::ranges::stable_sort(attachment.left_out, {}, &LeftOut::relative);
    }
  }
}

// Names at most five entries and counts the rest: seven entries end in "and 2 more", five are
// listed with no remainder.
std::optional<std::string> left_out_line(const Attachment& attachment) {
  if (attachment.left_out.empty()) return std::nullopt;
  std::string listed;
  const std::size_t shown = std::min(kLeftOutShown, attachment.left_out.size());
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) listed += ", ";
    listed += fmt::format("{} ({})", attachment.left_out[i].relative,
                          short_label(attachment.left_out[i].why));
  }
  if (attachment.left_out.size() > shown) {
    return fmt::format("Left out of {}: {} and {} more.", attachment.name, listed,
                       attachment.left_out.size() - shown);
  }
  return fmt::format("Left out of {}: {}.", attachment.name, listed);
}

// A refusal or a file attached by itself gives one line. A folder gives one for what was written
// and, if anything was left out, a second, even when no file got through. Of three files with one
// failed, the first line says "(2 files)".
std::vector<std::string> lines_of(const Attachment& attachment, std::string_view sandbox_id) {
  const auto not_attached = [&](std::string_view why) {
    return fmt::format("Not attached: {}: {}.", attachment.name, why);
  };
  if (attachment.refused) return {not_attached(full_reason(*attachment.refused))};
  // Guards the dereference below; after the earlier steps an attachment is either refused or
  // named.
  if (!attachment.workspace_name) return {not_attached("it was not sent")};
  const std::string where =
      fmt::format("{}/{}/{}", kAttachmentsFolder, sandbox_id, *attachment.workspace_name);
  if (!attachment.folder) return {fmt::format("Attached file: {}", where)};
  std::vector<std::string> lines;
  const auto written = static_cast<std::size_t>(
      std::ranges::count_if(attachment.files, [](const FolderFile& file) { return !file.failed; }));
  if (written == 0) {
    lines.push_back(not_attached("none of its files was taken by the cloud sandbox"));
  } else {
    lines.push_back(
        fmt::format("Attached folder: {} ({} file{})", where, written, written == 1 ? "" : "s"));
  }
  if (auto left = left_out_line(attachment)) lines.push_back(std::move(*left));
  return lines;
}

}  // namespace

// Counts each started MiB: 0 bytes give 60 s, 1 byte up to 1 MiB gives 100 s, and one byte more
// gives 140 s.
std::chrono::seconds attachment_write_time_limit(std::uint64_t size) {
  const std::uint64_t started_mebibytes = (size + kMebibyte - 1) / kMebibyte;
  return std::chrono::seconds(60 + 40 * static_cast<std::int64_t>(started_mebibytes));
}

// Seconds are cut, not rounded, so 1500 ms reads "1 s"; shorter limits stay in milliseconds and so
// do not read "0 s".
std::string no_answer_text(std::chrono::milliseconds limit) {
  if (limit < std::chrono::seconds(1)) return fmt::format("no answer in {} ms", limit.count());
  return fmt::format("no answer in {} s",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// 1048576 gives "1 MiB" and 1572864 gives "1.5 MiB". One byte over a whole MiB reads "1.0 MiB", so
// the decimal shows that the size is not exact.
std::string mebibytes_text(std::uint64_t bytes) {
  if (bytes % kMebibyte == 0) return fmt::format("{} MiB", bytes / kMebibyte);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / static_cast<double>(kMebibyte));
}

// The number goes before the last extension: "a.tar.gz" with 2 becomes "a.tar-2.gz". A folder, a
// name without a dot and a name whose one dot leads take it at the end, as in ".env-2".
std::string attachment_name_candidate(std::string_view name, bool folder, std::uint64_t number) {
  const auto dot = name.rfind('.');
  if (folder || dot == std::string_view::npos || dot == 0)
    return fmt::format("{}-{}", name, number);
  return fmt::format("{}-{}{}", name.substr(0, dot), number, name.substr(dot));
}

// The result has one inner list per path, in the order of `paths`, refused ones included. The
// budget is spent in that order too, so earlier paths are served first when a limit runs out.
std::vector<std::vector<std::string>> attach_files_to_sandbox(std::string_view sandbox_id,
                                                              const std::vector<fs::path>& paths,
                                                              const AttachmentServices& services) {
  std::vector<Attachment> attachments;
  attachments.reserve(paths.size());
  Budget budget;
  for (const auto& path : paths) {
    Attachment attachment;
    attachment.source = path;
    attachment.name = attachment_name(path);
    sort_attachment(attachment, budget);
    attachments.push_back(std::move(attachment));
  }

  // When sorting leaves nothing to send, the record is not loaded and the sandbox is not
  // contacted.
  if (std::ranges::any_of(attachments, &Attachment::has_work)) {
    const std::shared_ptr<Clock> clock = services.clock ? services.clock : SystemClock::instance();
    auto opened = open_task(sandbox_id, services, *clock);
    // Tested before the id goes into any path on the task's side. An error from `open_task` is
    // kept in preference to this one.
    if (opened && !is_valid_task_identity(sandbox_id))
      opened = fail(std::string(kInvalidTaskIdentity));
    std::optional<TaskFiles> files;
    if (opened) {
      // The callable moves into `files`; from here on `opened` serves to tell success from failure
      // and to hold the error text.
      files.emplace(std::move(*opened), *clock);
      // The pattern "*" makes git ignore the untracked files in the attachments folder, this one
      // included, so they do not show up as changes. It is written first, and if that fails no
      // attachment is sent.
      const Json ignore = {{"path", task_path(fmt::format("{}/.gitignore", kAttachmentsFolder))},
                           {"content", hash::base64_encode("*\n")}};
      if (auto written = files->within(kIgnoreFileTimeLimit, "write", ignore); !written)
        opened = fail(written.error());
    }
    if (!opened) {
      // Everything still waiting is refused with the same text; attachments refused during sorting
      // keep their own reason.
      for (auto& attachment : attachments) {
        if (attachment.has_work()) attachment.refused = not_taken(opened.error().text());
      }
    } else {
      choose_workspace_names(attachments, sandbox_id, *files);
      write_files(attachments, sandbox_id, *files);
    }
  }

  std::vector<std::vector<std::string>> lines;
  lines.reserve(attachments.size());
  for (const auto& attachment : attachments) lines.push_back(lines_of(attachment, sandbox_id));
  return lines;
}

}  // namespace quorvel::sandbox
