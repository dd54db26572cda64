#include "base/utf8_scan.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace qpa::base {

namespace {

// Unicode white space: the ASCII controls tab to carriage return, U+0085, and the separator
// categories (space, line and paragraph separators, which take in U+00A0 and U+3000).
bool whiteSpace(utf8proc_int32_t c) {
  if ((c >= '\t' && c <= '\r') || c == 0x85) return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  while (!s.empty()) {
    utf8proc_int32_t c = 0;
    auto len = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(s.size()), &c);
    if (len <= 0 || !whiteSpace(c)) break;
    s.remove_prefix(static_cast<size_t>(len));
    bytes += len;
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most four bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
      --start;
    utf8proc_int32_t c = 0;
    const auto* last = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + start);
    auto len = utf8proc_iterate(last, static_cast<utf8proc_ssize_t>(s.size() - start), &c);
    if (len <= 0 || static_cast<size_t>(len) != s.size() - start || !whiteSpace(c)) break;
    s.remove_suffix(static_cast<size_t>(len));
  }
  return s;
}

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

}  // namespace qpa::base
