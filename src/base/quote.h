// Quoting of texts for messages and log lines: the text in double quotes, with backslash escapes
// for quotation marks, backslashes and every character that is not printable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qpa::base {

// Printable characters (letters, marks, numbers, punctuation, symbols and the ASCII space) stay
// as they are, non-ASCII ones included. Others become \a \b \f \n \r \t \v, \xNN (other ASCII
// controls and each byte of invalid UTF-8), \uNNNN or \UNNNNNNNN, with lower-case hex digits.
std::string quote(std::string_view text);

// Whether the code point is printable in the sense above.
bool isPrintable(char32_t c);

// The most of a caller's text (a printer name, say) that goes into a log line or an error
// reply: a name sent in an 8 MiB body must not make an 8 MiB line or reply.
inline constexpr std::size_t quotedTextLimit = 256;

// quote(text) for a text of at most quotedTextLimit bytes. A longer one is cut to its first
// quotedTextLimit bytes (less, rather than split a UTF-8 sequence), quoted, and followed by its
// full size: "/dev/usb/lpppp..."... (8388608 bytes).
std::string quoteBounded(std::string_view text);

}  // namespace qpa::base
