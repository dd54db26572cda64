#include "base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

namespace qpa::base {
#endif

namespace {

constexpr std::uint8_t notInAlphabet = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = notInAlphabet;
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto decodeTable = makeDecodeTable();

// For the fast path: the six bits of each character of a group already moved to where they land
// in the group's three bytes, read as a little-endian word, so a group is four look-ups ORed
// together. A character outside the alphabet sets bit 24, which no valid group sets.
constexpr std::uint32_t refused = 0x01000000;

constexpr std::array<std::uint32_t, 256> makePlacedTable(int position) {
  std::array<std::uint32_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const std::uint32_t v = decodeTable[c];
    if (v == notInAlphabet) {
      table[c] = refused;
      continue;
    }
    // The group's 24 bits, most significant first, are byte 0, byte 1, byte 2.
    const std::uint32_t bits = v << (18 - 6 * position);
    table[c] = (bits >> 16 & 0xff) | (bits >> 8 & 0xff) << 8 | (bits & 0xff) << 16;
  }
  return table;
}

constexpr std::array<std::array<std::uint32_t, 256>, 4> placedTable = {
    makePlacedTable(0), makePlacedTable(1), makePlacedTable(2), makePlacedTable(3)};

#if defined(__x86_64__)
// The vector path (AVX2, where the processor has it): 32 characters at a time, as long as all of
// them are in the alphabet; a block with anything else (a line break, padding, a refused
// character, the end) is left to the scalar code, which decides. The translation and check
// follow Wojciech Muła's method: the high and low nibble of each character select bit masks
// whose AND is non-zero exactly for characters outside the alphabet.
__attribute__((target("avx2"))) void decodeBlocksAvx2(const unsigned char* src, size_t n,
                                                      size_t& pos, char* dst, size_t& written) {
  const __m256i lutLo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b,
                       0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i lutHi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a character, by its high nibble ("/" moved to index 1), to get its value.
  const __m256i lutRoll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2f = _mm256_set1_epi8(0x2f);
  // Gathers the three bytes of each 32-bit lane, then the lanes, into the first 24 bytes.
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  while (n - pos >= 32) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + pos));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask2f);
    const __m256i loNibbles = _mm256_and_si256(in, mask2f);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) return;
    const __m256i isSlash = _mm256_cmpeq_epi8(in, mask2f);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(isSlash, hiNibbles));
    in = _mm256_add_epi8(in, roll);
    // Pairs of 6-bit values into 12 bits, pairs of those into 24 bits per 32-bit lane.
    const __m256i pairs = _mm256_maddubs_epi16(in, _mm256_set1_epi32(0x01400140));
    __m256i out = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    out = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(out, pack), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + written), _mm256_castsi256_si128(out));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + written + 16),
                     _mm256_extracti128_si256(out, 1));
    pos += 32;
    written += 24;
  }
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#else
void decodeBlocksAvx2(const unsigned char*, size_t, size_t&, char*, size_t&) {}
bool haveAvx2() { return false; }
#endif

// Decodes whole groups of four alphabet characters from src[pos] on, as fast as the processor
// allows, and stops before the first group that holds anything else (a line break, padding, a
// refused character) or when fewer than four characters are left; the caller decides those one
// at a time. Each group is stored as a four-byte word whose last byte the next group overwrites,
// so `dst` needs one byte of room beyond the decoded bytes.
void decodeBlocks(const unsigned char* src, size_t n, size_t& pos, char* dst, size_t& written) {
  const bool vector = haveAvx2();
  for (;;) {
    if (vector) decodeBlocksAvx2(src, n, pos, dst, written);
    // The vector path stopped at a block it could not take whole: a few groups in words, then
    // the vector path gets another go.
    for (int groups = 0; n - pos >= 4; ++groups) {
      if (vector && groups == 8) break;
      std::uint32_t word = placedTable[0][src[pos]] | placedTable[1][src[pos + 1]] |
                           placedTable[2][src[pos + 2]] | placedTable[3][src[pos + 3]];
      if (word & refused) return;
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
      std::memcpy(dst + written, &word, 4);
      written += 3;
      pos += 4;
    }
    if (n - pos < 4) return;
  }
}

}  // namespace

void Base64Decoder::reset() {
  out_.clear();
  group_ = 0;
  have_ = 0;
  phase_ = Phase::data;
  refused_ = false;
}

void Base64Decoder::feed(std::string_view piece) {
  if (refused_ || piece.empty()) return;
  const size_t before = out_.size();
  // Room for every group this piece can complete, written in place without zero-filling first.
  out_.resize_and_overwrite(before + roomFor(piece.size()),
                            [&](char* dst, size_t) { return decodePiece(piece, dst, before); });
}

size_t Base64Decoder::decodePiece(std::string_view piece, char* dst, size_t written) {
  const auto* src = reinterpret_cast<const unsigned char*>(piece.data());
  const size_t n = piece.size();
  size_t pos = 0;
  while (pos < n) {
    if (phase_ == Phase::data && have_ == 0) {
      decodeBlocks(src, n, pos, dst, written);
      if (pos == n) break;
    }
    // One character at a time: a group split between pieces, line breaks, padding and refusals.
    const unsigned char c = src[pos++];
    if (c == '\r' || c == '\n') continue;
    const std::uint8_t v = decodeTable[c];
    if (phase_ == Phase::data && v != notInAlphabet) {
      group_ = group_ << 6 | v;
      if (++have_ == 4) {
        dst[written] = static_cast<char>(group_ >> 16);
        dst[written + 1] = static_cast<char>(group_ >> 8);
        dst[written + 2] = static_cast<char>(group_);
        written += 3;
        group_ = 0;
        have_ = 0;
      }
      continue;
    }
    // Padding: three data characters need "=", two need "=="; anything else is refused.
    if (c == '=' && phase_ == Phase::data && have_ == 3) {
      group_ <<= 6;
      dst[written] = static_cast<char>(group_ >> 16);
      dst[written + 1] = static_cast<char>(group_ >> 8);
      written += 2;
      phase_ = Phase::done;
      continue;
    }
    if (c == '=' && phase_ == Phase::data && have_ == 2) {
      phase_ = Phase::secondPad;
      continue;
    }
    if (c == '=' && phase_ == Phase::secondPad) {
      group_ <<= 12;
      dst[written] = static_cast<char>(group_ >> 16);
      written += 1;
      phase_ = Phase::done;
      continue;
    }
    refused_ = true;
    break;
  }
  return written;
}

bool Base64Decoder::finish() const {
  if (refused_) return false;
  if (phase_ == Phase::data) return have_ == 0;
  return phase_ == Phase::done;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  Base64Decoder decoder(out);
  decoder.feed(text);
  if (!decoder.finish()) return std::nullopt;
  return out;
}

}  // namespace qpa::base
