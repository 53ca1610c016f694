/*
 * Builds a git pack and its index in memory and puts both into the repository's pack folder. The
 * ids are sorted and freed of duplicates first, and that one order then governs the pack's
 * objects, the recorded offsets and CRCs, and the index tables. Each object is read through a
 * callback, given a header and compressed onto the end of the pack, while its place is noted for
 * the index. The pack's closing SHA-1 also goes into the index and names both files. Failures are
 * reported as false, and a lone pack is removed if its index cannot be written.
 */
#include "git/object_pack.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace quorvel::git {
namespace {

// The top bit of an offset in the index marks a reference to the table of 64-bit offsets, which
// leaves 31 bits for a plain one.
constexpr std::size_t kMostSmallOffset = 0x7fffffff;

void append_big_endian_32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// The type and size of an object in a pack: four bits of size beside the
// type, then seven bits a byte.
void append_object_header(std::string& out, git_object_t type, std::size_t size) {
  // A blob (type 3) of 100 bytes: 100 is 0x64, so the first byte is 0x34 and 6 remains. The loop
  // writes 0x34 with the continuation bit, 0xb4, and the last byte is 0x06. A size up to 15 fits
  // in the first byte alone.
  auto byte = static_cast<unsigned char>((static_cast<unsigned>(type) << 4) | (size & 0x0f));
  size >>= 4;
  while (size) {
    out += static_cast<char>(byte | 0x80);
    byte = static_cast<unsigned char>(size & 0x7f);
    size >>= 7;
  }
  out += static_cast<char>(byte);
}

// One deflate state for the whole pack: setting one up costs more than
// compressing a small object.
class Compressor {
 public:
  // A failed setup is remembered rather than thrown: append then returns false, and the destructor
  // leaves the state alone.
  explicit Compressor(int level) { ready_ = deflateInit(&stream_, level) == Z_OK; }
  ~Compressor() {
    if (ready_) deflateEnd(&stream_);
  }
  // The stream owns memory that deflateEnd frees, so a copy would free it twice.
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Appends one complete zlib stream to `out`. On a failure after the resize, `out` keeps the
  // enlarged tail, so the caller must give up the whole buffer, as write_object_pack does.
  bool append(std::string& out, const void* data, std::size_t size) {
    // zlib counts input in 32 bits, so a larger object is refused instead of being cut short. The
    // reset starts a new stream but keeps the level and the allocated memory.
    if (!ready_ || size > UINT32_MAX || deflateReset(&stream_) != Z_OK) return false;
    const std::size_t at = out.size();
    // With room for the worst case, a single deflate call with Z_FINISH can complete the stream,
    // and no output loop is needed.
    const uLong bound = deflateBound(&stream_, static_cast<uLong>(size));
    out.resize(at + bound);
    stream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    // Taken after the resize, which may have moved the buffer.
    stream_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    stream_.avail_out = static_cast<uInt>(bound);
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return false;
    // Cuts off the unused room: with 12 bytes before, a bound of 100 and 60 left over, the buffer
    // ends at 52.
    out.resize(at + bound - stream_.avail_out);
    return true;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

bool append_sha1(std::string& out) {
  unsigned char digest[20];
  // The digest covers all that `out` holds at this point and is finished before the append changes
  // the buffer.
  if (!sha1_of({out}, digest)) return false;
  out.append(reinterpret_cast<const char*>(digest), sizeof digest);
  return true;
}

// Where each object lies in the pack and the CRC-32 of its bytes there,
// in the order of the (sorted) ids.
struct PackedObject {
  std::uint32_t offset = 0;
  std::uint32_t crc = 0;
};

// A version 2 pack index: the fan-out table by first byte, the sorted
// ids, their CRC-32s and offsets, the pack's checksum and its own.
std::optional<std::string> pack_index(const std::vector<git_oid>& ids,
                                      const std::vector<PackedObject>& objects,
                                      std::string_view pack_checksum) {
  std::string index("\377tOc", 4);
  append_big_endian_32(index, 2);
  std::uint32_t below = 0;
  std::size_t at = 0;
  // Each entry counts the ids whose first byte is at most `first`. For ids starting 00, 00 and 02
  // the entries are 2, 2, 3 and then 3 to the end, so the last one is the total. This works only
  // on sorted ids.
  for (unsigned first = 0; first < 256; ++first) {
    while (at < ids.size() && ids[at].id[0] == first) ++at, ++below;
    append_big_endian_32(index, below);
  }
  for (const git_oid& id : ids) index.append(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
  for (const PackedObject& object : objects) append_big_endian_32(index, object.crc);
  for (const PackedObject& object : objects) append_big_endian_32(index, object.offset);
  index.append(pack_checksum);
  if (!append_sha1(index)) return std::nullopt;
  return index;
}

// Written whole under a temporary name in `folder`, then renamed to `name`.
bool put_file(const std::filesystem::path& folder, const std::string& name,
              std::string_view content) {
  std::string temporary = (folder / "tmp_pack_XXXXXX").string();
  // mkstemp writes the chosen name into `temporary`, which the rename and the unlink below then
  // use.
  const UniqueFd fd(::mkstemp(temporary.data()));
  if (!fd.valid()) return false;
  // Read-only for later openers; this descriptor keeps its right to write.
  bool written = ::fchmod(fd.get(), 0444) == 0;
  for (std::string_view left = content; written && !left.empty();) {
    const ssize_t wrote = ::write(fd.get(), left.data(), left.size());
    if (wrote < 0 && errno == EINTR) continue;
    // A short write goes round again with the rest. A write of zero bytes counts as failure, since
    // repeating it might never end.
    written = wrote > 0;
    if (written) left.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (written && ::rename(temporary.c_str(), (folder / name).c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace

// Parts are joined without separators, so {"ab", "c"} gives the same digest as {"abc"}.
bool sha1_of(std::initializer_list<std::string_view> parts, unsigned char (&digest)[20]) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return false;
  for (auto part : parts)
    if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) return false;
  unsigned int length = 0;
  return EVP_DigestFinal_ex(context.get(), digest, &length) == 1 && length == 20;
}

bool write_object_pack(git_repository* repository, git_odb* odb, std::vector<git_oid> objects) {
  // Holds the object read last, because `bytes` points into its memory; it is freed when the next
  // one replaces it or the function ends.
  std::unique_ptr<git_odb_object, decltype(&git_odb_object_free)> last(nullptr,
                                                                       git_odb_object_free);
  return write_object_pack(repository, std::move(objects),
                           [&](const git_oid& id, git_object_t& type, std::string_view& bytes) {
                             git_odb_object* object = nullptr;
                             if (git_odb_read(&object, odb, &id) < 0) return false;
                             last.reset(object);
                             type = git_odb_object_type(object);
                             bytes = std::string_view(
                                 static_cast<const char*>(git_odb_object_data(object)),
                                 git_odb_object_size(object));
                             return true;
                           });
}

bool write_object_pack(git_repository* repository, std::vector<git_oid> objects,
                       const ObjectReader& read) {
  // Git searches the index by bisection, so the ids must ascend; sorting also brings duplicates
  // together for the erase below.
  std::sort(objects.begin(), objects.end(),
            [](const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; });
  objects.erase(
      std::unique(objects.begin(), objects.end(),
                  [](const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b); }),
      objects.end());
  // Nothing to write counts as success, and no file is made.
  if (objects.empty()) return true;
  std::string pack = "PACK";
  append_big_endian_32(pack, 2);
  append_big_endian_32(pack, static_cast<std::uint32_t>(objects.size()));
  std::vector<PackedObject> placed;
  placed.reserve(objects.size());
  // A tree is mostly ids, which do not compress: it is stored as it is, at
  // a twentieth of the time a quarter smaller costs.
  Compressor fast(Z_BEST_SPEED), stored(Z_NO_COMPRESSION);
  for (const git_oid& id : objects) {
    git_object_t type = GIT_OBJECT_INVALID;
    std::string_view bytes;
    if (!read(id, type, bytes)) return false;
    // Offsets past 2 GiB take a table of their own, which this never writes.
    if (pack.size() > kMostSmallOffset) return false;
    // The offset is that of the object's header, so the first object lies at 12, after the
    // signature, version and count.
    const std::size_t at = pack.size();
    append_object_header(pack, type, bytes.size());
    Compressor& compressor = type == GIT_OBJECT_TREE ? stored : fast;
    if (!compressor.append(pack, bytes.data(), bytes.size())) return false;
    // The CRC covers the header and the compressed bytes, not the object's content. The pointer is
    // taken only now because the appends may have moved the buffer.
    const auto* placed_bytes = reinterpret_cast<const Bytef*>(pack.data() + at);
    placed.push_back({static_cast<std::uint32_t>(at),
                      static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), placed_bytes,
                                                       static_cast<uInt>(pack.size() - at)))});
  }
  if (!append_sha1(pack)) return false;
  // A view into `pack`, which must not change from here on.
  const std::string_view checksum = std::string_view(pack).substr(pack.size() - GIT_OID_RAWSZ);
  const auto index = pack_index(objects, placed, checksum);
  if (!index) return false;
  char name[GIT_OID_HEXSZ + 1] = {};
  git_oid pack_id{};
  std::memcpy(pack_id.id, checksum.data(), GIT_OID_RAWSZ);
  git_oid_tostr(name, sizeof name, &pack_id);
  // The pack before its index: git looks for packs by their index files.
  const std::filesystem::path folder =
      std::filesystem::path(git_repository_commondir(repository)) / "objects" / "pack";
  const std::string base = std::string("pack-") + name;
  if (!put_file(folder, base + ".pack", pack)) return false;
  if (put_file(folder, base + ".idx", *index)) return true;
  ::unlink((folder / (base + ".pack")).c_str());
  return false;
}

}  // namespace quorvel::git
