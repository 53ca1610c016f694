#include "store/session_detail.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "events/session_log_reader.h"
#include "platform/runtime/bounded_pool.h"
#include "store/session_events.h"
#include "store/session_index.h"

namespace quorvel::store {
namespace {

// A long log is read in blocks of whole lines, each block's events read and
// written again on the fan-out pool while the next block is gathered; the
// written blocks join in file order, so the answer is the one a single pass
// writes. At most `kBlocksInFlight` blocks are held at once.
constexpr std::size_t kBlockBytes = 256 * 1024;
constexpr std::size_t kBlocksInFlight = 8;

struct BlockLine {
  std::size_t start = 0;  // in the block's bytes
  std::size_t size = 0;
  std::uint64_t number = 0;
  bool cut = false;
};

struct Block {
  std::string bytes;
  std::vector<BlockLine> lines;
};

// Where the first byte past ASCII is, eight bytes at a time; npos when none.
std::size_t first_past_ascii(std::string_view text, std::size_t from) {
  std::size_t at = from;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if (word & 0x8080808080808080ULL) break;
  }
  for (; at < text.size(); ++at)
    if (static_cast<unsigned char>(text[at]) >= 0x80) return at;
  return std::string_view::npos;
}

void append_unicode_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\',
                         'u',
                         kHex[(unit >> 12) & 0xF],
                         kHex[(unit >> 8) & 0xF],
                         kHex[(unit >> 4) & 0xF],
                         kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

// The written JSON with every character past ASCII as its escape: the same
// values, while the page holds the whole answer one byte a character (one
// character past Latin-1 anywhere makes it two bytes a character throughout,
// and reading it takes half again as long). The writer's output is valid
// UTF-8, and such bytes stand only inside strings.
void escape_past_ascii(std::string& written) {
  std::size_t at = first_past_ascii(written, 0);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(written.size() + written.size() / 8);
  std::size_t copied = 0;
  while (at != std::string::npos) {
    const auto* p = reinterpret_cast<const unsigned char*>(written.data()) + at;
    const std::size_t length = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : 2;
    if (at + length > written.size()) break;
    out.append(written, copied, at - copied);
    std::uint32_t code = p[0] & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (p[i] & 0x3F);
    if (code >= 0x10000) {
      code -= 0x10000;
      append_unicode_escape(out, 0xD800 + (code >> 10));
      append_unicode_escape(out, 0xDC00 + (code & 0x3FF));
    } else {
      append_unicode_escape(out, code);
    }
    copied = at + length;
    at = first_past_ascii(written, copied);
  }
  out.append(written, copied);
  written = std::move(out);
}

// The block's kept events, written one after another with commas between.
std::string write_block(const Block& block, std::string_view session_id,
                        const KeepEventForView& keep_event_for_view) {
  std::string out;
  out.reserve(block.bytes.size() + block.bytes.size() / 8);
  for (const BlockLine& at : block.lines) {
    events::LogLine line{.bytes = std::string_view(block.bytes).substr(at.start, at.size),
                         .number = at.number,
                         .cut = at.cut};
    auto event = read_logged_event(line, session_id);
    if (!event || !keep_event_for_view(*event)) continue;
    if (!out.empty()) out.push_back(',');
    events::serialize_agent_event_into(out, *event);
  }
  escape_past_ascii(out);
  return out;
}

// The log's length, to size the answer once; 0 when it cannot be told.
std::uint64_t log_length(const std::filesystem::path& log_path) {
  struct stat info {};
  if (::lstat(log_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size),
                                 events::kSessionLogReadCap);
}

}  // namespace

Result<std::string> session_tail_json(const std::filesystem::path& log_path,
                                      const KeepEventForView& keep_event_for_view) {
  struct stat info {};
  const bool regular = ::lstat(log_path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  const std::uint64_t length = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
  // The whole detail refuses such a log: its end is not the detail's.
  if (length > events::kSessionLogReadCap) return std::string("null");
  // One byte more than the window: the line it begins in is never whole,
  // unless the read starts at the file's start. One byte past the length
  // tells a last line without its line feed whole from one still written;
  // lines written since are left out, so the read stays within the window.
  const std::uint64_t from = length > kTailBytes ? length - kTailBytes - 1 : 0;
  std::vector<events::AgentEvent> kept;
  bool first = from > 0;
  const bool found = QV_TRY(events::for_each_log_line(
      log_path, {.from = from, .most = length - from + 1, .open_failed = kCouldNotOpenSessionFile},
      [&](const events::LogLine& line) {
        if (std::exchange(first, false)) return;
        if (line.cut || line.bytes.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return;
        auto event = events::parse_agent_event(line.bytes);
        if (event && keep_event_for_view(*event)) kept.push_back(std::move(*event));
      }));
  if (!found) return std::string("null");
  // The latest beginning far enough from the end, else the earliest one.
  // Going back, `waiting` holds the calls finished later on whose start is
  // not read yet, and `deciding` the decisions (a subagent's too) whose
  // card is not: a beginning counts while both are empty. A prompt queued
  // inside a turn is none, since a call started before it may be told again
  // after it.
  std::optional<std::size_t> start;
  std::set<std::string_view> waiting;
  std::set<std::string_view> deciding;
  for (std::size_t at = kept.size(); at-- > 0;) {
    const auto& event = kept[at];
    const auto& payload = event.payload;
    if (const auto* decided = std::get_if<events::payload::PermissionDecided>(&payload)) {
      deciding.insert(decided->request_id);
      continue;
    }
    if (const auto* asked = std::get_if<events::payload::PermissionRequested>(&payload)) {
      deciding.erase(asked->request_id);
      continue;
    }
    if (const auto* asked = std::get_if<events::payload::QuestionsAsked>(&payload)) {
      deciding.erase(asked->request_id);
      continue;
    }
    if (!event.is_top_level()) continue;
    if (const auto* end = std::get_if<events::payload::ToolCallCompleted>(&payload)) {
      waiting.insert(end->call_id);
    } else if (const auto* call = std::get_if<events::payload::ToolCallStarted>(&payload)) {
      waiting.erase(call->call_id);
    } else if (const auto* prompt = std::get_if<events::payload::UserMessage>(&payload);
               prompt && !prompt->queued && waiting.empty() && deciding.empty()) {
      start = at;
      if (kept.size() - at >= kTailEvents) break;
    }
  }
  if (!start) return std::string("null");
  std::string out = "{\"events\":[";
  for (std::size_t at = *start; at < kept.size(); ++at) {
    if (at > *start) out.push_back(',');
    events::serialize_agent_event_into(out, kept[at]);
  }
  out.append("]}");
  return out;
}

Result<std::string> session_detail_json(SessionIndexItem row, std::string_view session_id,
                                        const std::filesystem::path& log_path,
                                        const KeepEventForView& keep_event_for_view) {
  std::string row_text = serialize_session_index_item(row);
  if (row_text.size() < 2 || row_text.back() != '}') return fail(std::string(kNotAnObject));
  escape_past_ascii(row_text);

  std::string out;
  out.reserve(row_text.size() + log_length(log_path) + 16);
  out.append(row_text, 0, row_text.size() - 1);
  if (row_text != "{}") out.push_back(',');
  out.append("\"events\":[");
  bool appended = false;
  const auto append = [&](const std::string& written) {
    if (written.empty()) return;
    if (appended) out.push_back(',');
    appended = true;
    out.append(written);
  };
  std::deque<runtime::JoinedFuture<std::string>> written;
  Block block;
  block.bytes.reserve(kBlockBytes + kBlockBytes / 4);
  const auto send_block = [&] {
    if (written.size() >= kBlocksInFlight) {
      append(written.front().get());
      written.pop_front();
    }
    written.push_back(runtime::in_fanout(
        [block = std::move(block), session_id, &keep_event_for_view]() -> std::string {
          return write_block(block, session_id, keep_event_for_view);
        }));
    block = Block{};
    block.bytes.reserve(kBlockBytes + kBlockBytes / 4);
  };
  QV_TRY(events::for_each_log_line(log_path, {}, [&](const events::LogLine& line) {
    block.lines.push_back(BlockLine{.start = block.bytes.size(),
                                    .size = line.bytes.size(),
                                    .number = line.number,
                                    .cut = line.cut});
    block.bytes.append(line.bytes);
    if (block.bytes.size() >= kBlockBytes) send_block();
  }));
  // The last block is written here while the pool finishes the others.
  const std::string last = write_block(block, session_id, keep_event_for_view);
  for (auto& next : written) append(next.get());
  append(last);
  out.append("]}");
  return out;
}

}  // namespace quorvel::store
