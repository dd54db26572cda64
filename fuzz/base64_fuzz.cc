// The job decoder (vector and word paths) against a plain reading of the same rules.
#include <cstdint>
#include <optional>
#include <string>

#include "base/base64.h"
#include "fuzz_check.h"

using namespace qpa;
using namespace qpa::base;

namespace {

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Line breaks dropped; groups of four alphabet characters; only the last group may end in
// "=" (three data characters) or "==" (two); nothing else.
std::optional<std::string> reference(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t g = 0; g < s.size(); g += 4) {
    bool last = g + 4 == s.size();
    int pad = 0;
    if (last && s[g + 3] == '=') pad = s[g + 2] == '=' ? 2 : 1;
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
      int v = i >= 4 - pad ? 0 : value(s[g + i]);
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8);
    if (pad < 1) out += static_cast<char>(bits);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeBase64(text);
  auto expected = reference(text);
  FUZZ_CHECK(decoded.has_value() == expected.has_value());
  if (decoded) FUZZ_CHECK(*decoded == *expected);
  return 0;
}
