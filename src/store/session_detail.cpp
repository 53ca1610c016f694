#include "store/session_detail.h"

#include <sys/stat.h>

#include <algorithm>

#include "store/session_events.h"
#include "store/session_index.h"

namespace quorvel::store {
namespace {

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
  QV_TRY(for_each_logged_event(log_path, session_id, {},
                               [&](events::AgentEvent& event, const events::LogLine&) {
                                 if (!keep_event_for_view(event)) return;
                                 if (appended) out.push_back(',');
                                 appended = true;
                                 events::serialize_agent_event_into(out, event);
                               }));
  out.append("]}");
  return out;
}

}  // namespace quorvel::store
