// UTF-8 as the agent's JSON reader and writer see it: which bytes form valid sequences, the
// repair that turns each byte outside one into U+FFFD, and trimming Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qpa::base {

// The length (1 to 4) of the valid UTF-8 sequence that starts at text[i], or 0 when the byte at
// i starts none. Overlong forms, surrogates and code points above U+10FFFF are not valid, so
// each of their bytes counts as a bad byte of its own.
size_t utf8SequenceLength(std::string_view text, size_t i);

// Whether every byte of `text` belongs to a valid sequence; fast on ASCII.
bool validUtf8(std::string_view text);

// Replaces, in place, each byte of `text` from `from` on that starts no valid sequence with the
// three bytes of U+FFFD. Leaves valid text untouched without copying it.
void repairUtf8(std::string& text, size_t from = 0);

// `s` with Unicode white space removed from both ends: the ASCII controls tab to carriage
// return, U+0085, and the space, line and paragraph separators (U+00A0 and U+3000 among them).
// Invalid UTF-8 is not white space and stops the trimming.
std::string_view trimSpace(std::string_view s);

}  // namespace qpa::base
