// The byte classes that the line filter reads session log lines by, one bit
// for each byte of a 64-byte block, found for several blocks in one call:
// with AVX2 where the processor has it, else SSE2, else a byte at a time.
// Every way gives the same bits; the portable one is the reference that the
// others are held to.
//
// Threads: any; the only thing shared is the choice of way, made once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::chat_search {

enum class BlockCode { kPortable, kSse2, kAvx2 };

// The ways this processor runs, the portable one first and the best last.
const std::vector<BlockCode>& block_codes();
BlockCode best_block_code();

// What ends a JSON string and what keeps its content from being plain.
struct StringBlock {
  std::uint64_t quotes;
  std::uint64_t backslashes;
  std::uint64_t others;  // bytes below the space or from 0x80 on
};
// The classes of `blocks` blocks of 64 bytes from `bytes`, all readable.
void classify_strings(BlockCode code, const char* bytes, std::size_t blocks, StringBlock* out);

// What a text's runs of letters and digits are looked for by.
struct RunBlock {
  std::uint64_t hits;  // bytes that, with the ASCII case bit set, are `first` or `second`
  std::uint64_t backslashes;
  std::uint64_t run;  // ASCII letters and digits, and bytes from 0x80 on
};
void classify_runs(BlockCode code, const char* bytes, std::size_t blocks, char first, char second,
                   RunBlock* out);

}  // namespace quorvel::chat_search
