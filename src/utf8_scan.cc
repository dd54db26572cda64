#include "utf8_scan.h"

#include <cstdint>
#include <cstring>

size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return 1;
  const size_t left = text.size() - i;
  // The second byte's range depends on the first, which rules out overlong forms, surrogates
  // and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  size_t len = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (left < len) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  }
  return len;
}

namespace {

// The offset of the first byte of `text` at or after `from` that starts no valid sequence, or
// text.size().
size_t firstBadByte(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size()) {
    // Eight ASCII bytes at a time: the common case of base64 text and device paths.
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t len = utf8SequenceLength(text, i);
    if (len == 0) return i;
    i += len;
  }
  return text.size();
}

}  // namespace

bool validUtf8(std::string_view text) { return firstBadByte(text, 0) == text.size(); }

void repairUtf8(std::string& text, size_t from) {
  size_t bad = firstBadByte(text, from);
  if (bad == text.size()) return;
  std::string fixed;
  fixed.reserve(text.size() + 16);
  fixed.append(text, 0, bad);
  size_t i = bad;
  while (i < text.size()) {
    const size_t len = utf8SequenceLength(text, i);
    if (len == 0) {
      fixed.append("\xef\xbf\xbd");
      ++i;
      continue;
    }
    fixed.append(text, i, len);
    i += len;
  }
  text = std::move(fixed);
}
