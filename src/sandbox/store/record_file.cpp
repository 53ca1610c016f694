/*
 * Helpers for reading record files: a missing file becomes an ordinary ENOENT error, and links and
 * the schema number are checked without changing anything.
 */
#include "sandbox/store/record_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/state_file_read.h"

namespace quorvel::sandbox {

Result<std::string> read_record_file(const std::filesystem::path& path) {
  auto bytes = QV_TRY(read_state_file_bytes(path, kRecordFileSizeCap));
  // A read that succeeds without a value becomes the error is_not_found looks for.
  if (!bytes) return fail_errno(ENOENT);
  return std::move(*bytes);
}

bool is_not_found(const Error& error) { return error.os_error() == ENOENT; }

bool is_symbolic_link(const std::filesystem::path& path) {
  struct stat info {};
  // lstat describes the link itself, where stat would follow it. Any failure, such as a missing
  // path, gives false.
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool is_schema_one(json::Value root) {
  if (!root.is_object()) return false;
  // Older records are read as generic values, where the last repeated member wins.
  for (std::size_t i = root.size(); i-- > 0;) {
    if (root.key(i) != "schema") continue;
    const json::Value schema = root.member_value(i);
    // The first match from the end decides: schema 2 followed by schema 1 gives true, the reverse
    // false.
    return schema.is_number() && schema.number_class() == json::NumberClass::kUnsigned &&
           schema.unsigned_value() == 1;
  }
  return false;
}

}  // namespace quorvel::sandbox
