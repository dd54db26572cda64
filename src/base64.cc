#include "base64.h"

#include <array>
#include <cstdint>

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

bool lineBreak(char c) { return c == '\r' || c == '\n'; }

// Decodes one group of four characters starting at text[pos], stepping over line breaks, and
// writes its bytes to `out`. Returns the number of bytes written, -1 when the text is refused,
// and sets `pos` past the group; `finished` is set when the group was the last (padding or end).
int decodeGroup(std::string_view text, size_t& pos, char* out, bool& finished) {
  std::uint32_t sextets[4] = {0, 0, 0, 0};
  int have = 0;
  while (have < 4) {
    if (pos == text.size()) {
      // The text ends: fine between groups, refused inside one (padding is required).
      finished = true;
      return have == 0 ? 0 : -1;
    }
    const char c = text[pos++];
    const std::uint8_t v = decodeTable[static_cast<unsigned char>(c)];
    if (v != notInAlphabet) {
      sextets[have++] = v;
      continue;
    }
    if (lineBreak(c)) continue;
    if (c != '=' || have < 2) return -1;
    // Padding: two data characters need "==", three need "="; only line breaks may follow.
    if (have == 2) {
      while (pos < text.size() && lineBreak(text[pos])) ++pos;
      if (pos == text.size() || text[pos] != '=') return -1;
      ++pos;
    }
    while (pos < text.size() && lineBreak(text[pos])) ++pos;
    if (pos != text.size()) return -1;
    finished = true;
    break;
  }
  const std::uint32_t bits = sextets[0] << 18 | sextets[1] << 12 | sextets[2] << 6 | sextets[3];
  const int bytes = have - 1;
  out[0] = static_cast<char>(bits >> 16);
  if (bytes > 1) out[1] = static_cast<char>(bits >> 8);
  if (bytes > 2) out[2] = static_cast<char>(bits);
  return bytes;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  bool ok = true;
  // Every group of four input characters yields at most three bytes, so this one allocation
  // is enough; line breaks only make the result shorter.
  out.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* dst, size_t) -> size_t {
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t pos = 0;
    size_t written = 0;
    for (;;) {
      // Fast path: four alphabet characters in a row make three bytes.
      while (n - pos >= 4) {
        const std::uint32_t a = decodeTable[src[pos]], b = decodeTable[src[pos + 1]],
                            c = decodeTable[src[pos + 2]], d = decodeTable[src[pos + 3]];
        if ((a | b | c | d) & 0x80) break;  // some character is not in the alphabet
        const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
        dst[written] = static_cast<char>(bits >> 16);
        dst[written + 1] = static_cast<char>(bits >> 8);
        dst[written + 2] = static_cast<char>(bits);
        written += 3;
        pos += 4;
      }
      // Slow path for one group: line breaks, padding, the end, or a refused character.
      bool finished = false;
      const int bytes = decodeGroup(text, pos, dst + written, finished);
      if (bytes < 0) {
        ok = false;
        return 0;
      }
      written += static_cast<size_t>(bytes);
      if (finished) return written;
    }
  });
  if (!ok) return std::nullopt;
  return out;
}
