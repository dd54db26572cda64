// Decoding the base64 payload of a print job: the standard alphabet with "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The bytes that `text` encodes, or nothing when it is not valid base64. Carriage returns and
// line feeds are skipped wherever they stand; any other character outside the alphabet, a
// missing or misplaced "=", a group cut short and anything after the padding are refused. The
// unused low bits of the last character before the padding are not checked. An empty text (or
// one of line breaks only) decodes to zero bytes without error.
std::optional<std::string> decodeBase64(std::string_view text);
