#include "store/session_detail.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <vector>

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

Result<std::string> session_detail_json(SessionIndexItem row, std::string_view session_id,
                                        const std::filesystem::path& log_path,
                                        const KeepEventForView& keep_event_for_view) {
  const std::string row_text = serialize_session_index_item(row);
  if (row_text.size() < 2 || row_text.back() != '}') return fail(std::string(kNotAnObject));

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
