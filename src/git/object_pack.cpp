#include "git/object_pack.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvel::git {
namespace {

void append_big_endian_32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// The type and size of an object in a pack: four bits of size beside the
// type, then seven bits a byte.
void append_object_header(std::string& out, git_object_t type, std::size_t size) {
  auto byte = static_cast<unsigned char>((static_cast<unsigned>(type) << 4) | (size & 0x0f));
  size >>= 4;
  while (size) {
    out += static_cast<char>(byte | 0x80);
    byte = static_cast<unsigned char>(size & 0x7f);
    size >>= 7;
  }
  out += static_cast<char>(byte);
}

bool append_compressed(std::string& out, const void* data, std::size_t size) {
  uLongf length = compressBound(static_cast<uLong>(size));
  const std::size_t at = out.size();
  out.resize(at + length);
  if (compress2(reinterpret_cast<Bytef*>(out.data() + at), &length, static_cast<const Bytef*>(data),
                static_cast<uLong>(size), Z_BEST_SPEED) != Z_OK)
    return false;
  out.resize(at + length);
  return true;
}

bool append_sha1(std::string& out) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), out.data(), out.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    return false;
  out.append(reinterpret_cast<const char*>(digest), length);
  return true;
}

}  // namespace

bool write_object_pack(git_repository* repository, git_odb* odb, std::vector<git_oid> objects) {
  std::sort(objects.begin(), objects.end(),
            [](const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; });
  objects.erase(
      std::unique(objects.begin(), objects.end(),
                  [](const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b); }),
      objects.end());
  if (objects.empty()) return true;
  std::string pack = "PACK";
  append_big_endian_32(pack, 2);
  append_big_endian_32(pack, static_cast<std::uint32_t>(objects.size()));
  for (const git_oid& id : objects) {
    git_odb_object* object = nullptr;
    if (git_odb_read(&object, odb, &id) < 0) return false;
    const std::unique_ptr<git_odb_object, decltype(&git_odb_object_free)> owned(
        object, git_odb_object_free);
    append_object_header(pack, git_odb_object_type(object), git_odb_object_size(object));
    if (!append_compressed(pack, git_odb_object_data(object), git_odb_object_size(object)))
      return false;
  }
  if (!append_sha1(pack)) return false;

  const std::string folder =
      (std::filesystem::path(git_repository_commondir(repository)) / "objects" / "pack").string();
  git_indexer* made = nullptr;
  git_indexer_options options = GIT_INDEXER_OPTIONS_INIT;
  if (git_indexer_new(&made, folder.c_str(), 0, odb, &options) < 0) return false;
  const std::unique_ptr<git_indexer, decltype(&git_indexer_free)> indexer(made, git_indexer_free);
  git_indexer_progress progress{};
  return git_indexer_append(made, pack.data(), pack.size(), &progress) == 0 &&
         git_indexer_commit(made, &progress) == 0;
}

}  // namespace quorvel::git
