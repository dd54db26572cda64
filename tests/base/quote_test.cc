/*
 * Checks quoteBounded, which quotes a text as quote does but, past quotedTextLimit bytes of the
 * original, cuts it on a character boundary and appends the full byte count.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

using namespace qpa;
using namespace qpa::base;

namespace {

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

TEST(QuoteBoundedTest, LongTextsAreCutWithTheirFullSize) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  // The expected texts imply quotedTextLimit is 256: fits plus one byte is reported as 257 bytes.
  const std::string fits(quotedTextLimit, 'a');
  // With 255 a, byte 256 is the first byte of é, so the cut falls back to 255; with 254 a, é ends
  // exactly at 256 and is kept.
  const Case cases[] = {
      {"short", "/dev/usb/lp0", "\"/dev/usb/lp0\""},
      {"at the limit", fits, std::string("\"") + fits + "\""},
      {"escapes count as the bytes they stand for", std::string(quotedTextLimit, '\n'),
       std::string("\"") + repeat("\\n", quotedTextLimit) + "\""},
      {"one byte over", fits + "b", std::string("\"") + fits + "\"... (257 bytes)"},
      {"8 MiB", std::string(8388608, 'x'),
       std::string("\"") + std::string(256, 'x') + "\"... (8388608 bytes)"},
      // "é" is two bytes: the cut goes before it rather than through it.
      {"cut inside a character", std::string(255, 'a') + "\xc3\xa9" + "zz",
       std::string("\"") + std::string(255, 'a') + "\"... (259 bytes)"},
      {"character ends at the limit", std::string(254, 'a') + "\xc3\xa9" + "z",
       std::string("\"") + std::string(254, 'a') + "\xc3\xa9\"... (257 bytes)"},
      // Stray continuation bytes: the cut moves back at most three.
      {"invalid bytes at the cut", std::string(257, '\x80'),
       std::string("\"") + repeat("\\x80", 253) + "\"... (257 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteBounded(c.text), c.quoted);
    // At or under the limit nothing is cut or counted, so the result must equal quote of the same
    // text.
    if (c.text.size() <= quotedTextLimit) {
      EXPECT_EQ(quoteBounded(c.text), quote(c.text));
    }
  }
}
