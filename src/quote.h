// Quoting of texts for messages and log lines: the text in double quotes, with backslash escapes
// for quotation marks, backslashes and every character that is not printable.
#pragma once

#include <string>
#include <string_view>

// Printable characters (letters, marks, numbers, punctuation, symbols and the ASCII space) stay
// as they are, non-ASCII ones included. Others become \a \b \f \n \r \t \v, \xNN (other ASCII
// controls and each byte of invalid UTF-8), \uNNNN or \UNNNNNNNN, with lower-case hex digits.
std::string quote(std::string_view text);

// Whether the code point is printable in the sense above.
bool isPrintable(char32_t c);
