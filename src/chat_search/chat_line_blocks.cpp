#include "chat_search/chat_line_blocks.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define QUORVEL_BLOCKS_X86 1
#endif

namespace quorvel::chat_search {
namespace {

void strings_portable(const char* bytes, std::size_t blocks, StringBlock* out) {
  for (std::size_t b = 0; b < blocks; ++b, bytes += 64) {
    StringBlock block{0, 0, 0};
    for (std::size_t i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (c == '"') block.quotes |= bit;
      if (c == '\\') block.backslashes |= bit;
      if (c < 0x20 || c >= 0x80) block.others |= bit;
    }
    out[b] = block;
  }
}

bool is_run_byte(unsigned char c) {
  const auto folded = static_cast<unsigned char>(c | 0x20);
  return (folded >= 'a' && folded <= 'z') || (c >= '0' && c <= '9') || c >= 0x80;
}

void runs_portable(const char* bytes, std::size_t blocks, char first, char second, RunBlock* out) {
  for (std::size_t b = 0; b < blocks; ++b, bytes += 64) {
    RunBlock block{0, 0, 0};
    for (std::size_t i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      const auto folded = static_cast<char>(c | 0x20);
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (folded == first || folded == second) block.hits |= bit;
      if (c == '\\') block.backslashes |= bit;
      if (is_run_byte(c)) block.run |= bit;
    }
    out[b] = block;
  }
}

#if defined(QUORVEL_BLOCKS_X86)

// Signed compares stand in for unsigned ranges: `x` lies in [low, low + n)
// when x - low + 0x80, as a signed byte, is below n - 128. Bytes from 0x80
// on are negative as signed bytes, below the space.

std::uint64_t bits_of(__m128i mask) {
  return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(mask))};
}

void strings_sse2(const char* bytes, std::size_t blocks, StringBlock* out) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (std::size_t b = 0; b < blocks; ++b, bytes += 64) {
    StringBlock block{0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * k));
      block.quotes |= bits_of(_mm_cmpeq_epi8(v, quote)) << (16 * k);
      block.backslashes |= bits_of(_mm_cmpeq_epi8(v, backslash)) << (16 * k);
      block.others |= bits_of(_mm_cmplt_epi8(v, space)) << (16 * k);
    }
    out[b] = block;
  }
}

void runs_sse2(const char* bytes, std::size_t blocks, char first, char second, RunBlock* out) {
  const __m128i want_first = _mm_set1_epi8(first);
  const __m128i want_second = _mm_set1_epi8(second);
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i letter_shift = _mm_set1_epi8(static_cast<char>(0x80 - 'a'));
  const __m128i letter_limit = _mm_set1_epi8(static_cast<char>(-128 + 26));
  const __m128i digit_shift = _mm_set1_epi8(static_cast<char>(0x80 - '0'));
  const __m128i digit_limit = _mm_set1_epi8(static_cast<char>(-128 + 10));
  const __m128i zero = _mm_setzero_si128();
  for (std::size_t b = 0; b < blocks; ++b, bytes += 64) {
    RunBlock block{0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * k));
      const __m128i folded = _mm_or_si128(v, case_bit);
      block.hits |= bits_of(_mm_or_si128(_mm_cmpeq_epi8(folded, want_first),
                                         _mm_cmpeq_epi8(folded, want_second)))
                    << (16 * k);
      block.backslashes |= bits_of(_mm_cmpeq_epi8(v, backslash)) << (16 * k);
      const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(folded, letter_shift), letter_limit);
      const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(v, digit_shift), digit_limit);
      block.run |= bits_of(_mm_or_si128(_mm_or_si128(letter, digit), _mm_cmplt_epi8(v, zero)))
                   << (16 * k);
    }
    out[b] = block;
  }
}

#define QUORVEL_AVX2 __attribute__((target("avx2")))

QUORVEL_AVX2 std::uint64_t bits_of(__m256i mask) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(mask))};
}

// The bits of a block's two halves.
QUORVEL_AVX2 std::uint64_t bits_of(__m256i low, __m256i high) {
  return bits_of(low) | bits_of(high) << 32;
}

QUORVEL_AVX2 void strings_avx2(const char* bytes, std::size_t blocks, StringBlock* out) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  for (std::size_t b = 0; b < blocks; ++b, bytes += 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32));
    out[b] = {bits_of(_mm256_cmpeq_epi8(low, quote), _mm256_cmpeq_epi8(high, quote)),
              bits_of(_mm256_cmpeq_epi8(low, backslash), _mm256_cmpeq_epi8(high, backslash)),
              bits_of(_mm256_cmpgt_epi8(space, low), _mm256_cmpgt_epi8(space, high))};
  }
}

QUORVEL_AVX2 void runs_avx2(const char* bytes, std::size_t blocks, char first, char second,
                            RunBlock* out) {
  const __m256i want_first = _mm256_set1_epi8(first);
  const __m256i want_second = _mm256_set1_epi8(second);
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i letter_shift = _mm256_set1_epi8(static_cast<char>(0x80 - 'a'));
  const __m256i letter_limit = _mm256_set1_epi8(static_cast<char>(-128 + 26));
  const __m256i digit_shift = _mm256_set1_epi8(static_cast<char>(0x80 - '0'));
  const __m256i digit_limit = _mm256_set1_epi8(static_cast<char>(-128 + 10));
  const __m256i zero = _mm256_setzero_si256();
  for (std::size_t b = 0; b < blocks; ++b, bytes += 64) {
    RunBlock block{0, 0, 0};
    for (int k = 0; k < 2; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32 * k));
      const __m256i folded = _mm256_or_si256(v, case_bit);
      block.hits |= bits_of(_mm256_or_si256(_mm256_cmpeq_epi8(folded, want_first),
                                            _mm256_cmpeq_epi8(folded, want_second)))
                    << (32 * k);
      block.backslashes |= bits_of(_mm256_cmpeq_epi8(v, backslash)) << (32 * k);
      const __m256i letter = _mm256_cmpgt_epi8(letter_limit, _mm256_add_epi8(folded, letter_shift));
      const __m256i digit = _mm256_cmpgt_epi8(digit_limit, _mm256_add_epi8(v, digit_shift));
      block.run |=
          bits_of(_mm256_or_si256(_mm256_or_si256(letter, digit), _mm256_cmpgt_epi8(zero, v)))
          << (32 * k);
    }
    out[b] = block;
  }
}

#endif

std::vector<BlockCode> supported_codes() {
  std::vector<BlockCode> codes{BlockCode::kPortable};
#if defined(QUORVEL_BLOCKS_X86)
  codes.push_back(BlockCode::kSse2);
  // The check includes the system's saving of the wide registers; the
  // processor is read here, should this run before the constructors.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) codes.push_back(BlockCode::kAvx2);
#endif
  return codes;
}

}  // namespace

const std::vector<BlockCode>& block_codes() {
  static const std::vector<BlockCode> codes = supported_codes();
  return codes;
}

BlockCode best_block_code() {
  static const BlockCode best = block_codes().back();
  return best;
}

void classify_strings(BlockCode code, const char* bytes, std::size_t blocks, StringBlock* out) {
  switch (code) {
#if defined(QUORVEL_BLOCKS_X86)
    case BlockCode::kAvx2:
      return strings_avx2(bytes, blocks, out);
    case BlockCode::kSse2:
      return strings_sse2(bytes, blocks, out);
#endif
    default:
      return strings_portable(bytes, blocks, out);
  }
}

void classify_runs(BlockCode code, const char* bytes, std::size_t blocks, char first, char second,
                   RunBlock* out) {
  switch (code) {
#if defined(QUORVEL_BLOCKS_X86)
    case BlockCode::kAvx2:
      return runs_avx2(bytes, blocks, first, second, out);
    case BlockCode::kSse2:
      return runs_sse2(bytes, blocks, first, second, out);
#endif
    default:
      return runs_portable(bytes, blocks, first, second, out);
  }
}

}  // namespace quorvel::chat_search
