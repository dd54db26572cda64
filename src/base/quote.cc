/*
 * Quotes a text by walking it with utf8proc_iterate. Printable code points are copied as their
 * original bytes, and quotation marks and backslashes get a backslash in front. Other code points
 * become named escapes or fixed-width lower-case hex escapes, and each invalid byte becomes \xNN.
 * quoteBounded cuts a long text before quoting it and appends the text's full byte count.
 */
#include "base/quote.h"

#include <utf8proc.h>

namespace qpa::base {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Writes the low digits*4 bits of value as hex, most significant first; value 0x1b with 2 digits
// gives "1b".
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(hexDigits[(value >> shift) & 0xf]);
}

}  // namespace

bool isPrintable(char32_t c) {
  // The space is checked here because its category, ZS, is not in the list below. Other
  // separators, controls, format, surrogate, private-use and unassigned code points therefore
  // count as not printable.
  if (c == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (len <= 0) {  // not valid UTF-8: escape this one byte and go on with the next
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    const auto c = static_cast<char32_t>(cp);
    if (c == U'"' || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrintable(c)) {
      // Copying the original bytes keeps a multi-byte character exactly as the input encoded it.
      out.append(text.substr(i, static_cast<size_t>(len)));
    } else {
      switch (c) {
        case U'\a':
          out.append("\\a");
          break;
        case U'\b':
          out.append("\\b");
          break;
        case U'\f':
          out.append("\\f");
          break;
        case U'\n':
          out.append("\\n");
          break;
        case U'\r':
          out.append("\\r");
          break;
        case U'\t':
          out.append("\\t");
          break;
        case U'\v':
          out.append("\\v");
          break;
        default:
          if (c < U' ' || c == 0x7f) {
            out.append("\\x");
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out.append("\\u");
            appendHex(out, c, 4);
          } else {
            out.append("\\U");
            appendHex(out, c, 8);
          }
      }
    }
    i += static_cast<size_t>(len);
  }
  out.push_back('"');
  return out;
}

std::string quoteBounded(std::string_view text) {
  // A text of exactly the limit is quoted whole, with no suffix.
  if (text.size() <= quotedTextLimit) return quote(text);
  std::size_t cut = quotedTextLimit;
  // Back to the start of the sequence the cut falls in (continuation bytes are 10xxxxxx), so a
  // character is never shown as stray bytes; at most three steps for valid UTF-8.
  for (std::size_t back = 0; back < 3 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80;
       ++back) {
    --cut;
  }
  // The suffix gives the full size, not the cut length. A 300-byte ASCII text shows its first 256
  // bytes quoted, followed by ... (300 bytes).
  return quote(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace qpa::base
