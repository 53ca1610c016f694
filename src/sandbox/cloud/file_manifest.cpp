/*
 * Hands the map to the snapshot writer and returns its result unchanged.
 */
#include "sandbox/cloud/file_manifest.h"

namespace quorvel::sandbox::cloud {

Result<std::string> serialize_file_manifest(const FileMap& map) { return snapshot_manifest(map); }

}  // namespace quorvel::sandbox::cloud
