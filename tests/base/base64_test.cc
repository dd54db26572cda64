#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

using namespace qpa;
using namespace qpa::base;

using namespace std::string_literals;

namespace {

// Decodes `text` fed in pieces of `piece` characters (0: all at once), as a request body
// delivers it; a piece may end inside a group, between the two "=" of padding or after it.
std::optional<std::string> decodeInPieces(std::string_view text, size_t piece) {
  if (piece == 0) return decodeBase64(text);
  std::string out = "left over";
  Base64Decoder decoder(out);
  decoder.reset();
  for (size_t at = 0; at < text.size(); at += piece) decoder.feed(text.substr(at, piece));
  if (!decoder.finish()) return std::nullopt;
  return out;
}

const size_t pieceSizes[] = {0, 1, 3, 4, 7};

}  // namespace

TEST(Base64Test, DecodesOrRefuses) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: refused
  };
  const Case cases[] = {
      {"", ""},
      {"\r\n", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"AP8A/w==", "\0\xff\0\xff"s},
      {"+/+/", "\xfb\xff\xbf"},
      // Line breaks are skipped anywhere, padding included.
      {"QUJD\r\nRA==\r\n", "ABCD"},
      {"\nQ\rU\r\nJ\n\nD\r", "ABC"},
      {"QQ=\r\n=", "A"},
      {"QUI=\n\n", "AB"},
      // The unused low bits of the last character are not checked.
      {"QR==", "A"},
      {"QUJ=", "AB"},
      // Missing padding or a group cut short.
      {"Q", std::nullopt},
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"QUI", std::nullopt},
      {"QUJDR", std::nullopt},
      {"QQ=\n", std::nullopt},
      // Misplaced padding or data after it.
      {"=", std::nullopt},
      {"====", std::nullopt},
      {"Q===", std::nullopt},
      {"QU=I", std::nullopt},
      {"QQ==QQ==", std::nullopt},
      {"QQ===", std::nullopt},
      {"QUI==", std::nullopt},
      // Characters outside the alphabet, white space other than CR and LF included.
      {"QUJ-", std::nullopt},
      {"QUJ_", std::nullopt},
      {"QU JD", std::nullopt},
      {"QUJD\t", std::nullopt},
      {"QQ== ", std::nullopt},
      {"QUJ\0"s, std::nullopt},
      {"QUJD\xc3\xa9", std::nullopt},
      {"QUJDRA==\r\n!", std::nullopt},
  };
  for (const auto& c : cases) {
    for (size_t piece : pieceSizes) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(c.text) << " in pieces of " << piece);
      EXPECT_EQ(decodeInPieces(c.text, piece), c.bytes);
    }
  }
}

namespace {

// A straightforward encoder to check the decoder against, with a line break every `line`
// characters when `line` is non-zero.
std::string encode(const std::string& bytes, size_t line) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    plain += alphabet[v >> 18 & 63];
    plain += alphabet[v >> 12 & 63];
    plain += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
    plain += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  if (line == 0) return plain;
  std::string wrapped;
  for (size_t i = 0; i < plain.size(); i += line) wrapped += plain.substr(i, line) + "\r\n";
  return wrapped;
}

}  // namespace

TEST(Base64Test, RoundTripsEveryLengthAndLineWidth) {
  std::mt19937 random(7);
  for (size_t length = 0; length < 200; ++length) {
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    for (size_t line : {0, 1, 3, 76}) {
      for (size_t piece : pieceSizes) {
        SCOPED_TRACE(testing::Message()
                     << "length " << length << " line " << line << " pieces of " << piece);
        EXPECT_EQ(decodeInPieces(encode(bytes, line), piece), bytes);
      }
    }
  }
}

TEST(Base64Test, EveryByteAtEveryPositionOfALongText) {
  // Long enough for the 32-character blocks of the vector path, so a character it must not
  // accept is tried at every position of a block and for every byte value.
  std::string bytes(96, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
  const std::string text = encode(bytes, 0);
  ASSERT_EQ(text.size(), 128u);
  for (size_t at = 0; at <= text.size(); ++at) {
    for (int c = 0; c < 256; ++c) {
      std::string spoiled = text;
      spoiled.insert(at, 1, static_cast<char>(c));
      const auto decoded = decodeBase64(spoiled);
      if (c == '\r' || c == '\n') {
        EXPECT_EQ(decoded, bytes) << "line break at " << at;
      } else {
        EXPECT_EQ(decoded, std::nullopt) << "byte " << c << " at " << at;
      }
    }
  }
}

TEST(Base64Test, AResetStartsAFreshText) {
  std::string out;
  Base64Decoder decoder(out);
  decoder.feed("QUJ!");
  EXPECT_TRUE(decoder.refused());
  decoder.reset();
  EXPECT_EQ(out, "");
  decoder.feed("QQ");
  decoder.reset();  // a group left half-way is forgotten too
  decoder.feed("QUJD");
  EXPECT_TRUE(decoder.finish());
  EXPECT_EQ(out, "ABC");
}
