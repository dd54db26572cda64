// Decoding the base64 payload of a print job: the standard alphabet with "=" padding, from one
// text or from a text that arrives in pieces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qpa::base {

// Decodes base64 text handed over in pieces of any size, appending the bytes to one output
// string, so that a payload is never held as text and as bytes at once. Carriage returns and
// line feeds are skipped wherever they stand; any other character outside the alphabet, a
// missing or misplaced "=", a group cut short and anything after the padding are refused. The
// unused low bits of the last character before the padding are not checked. An empty text (or
// one of line breaks only) decodes to zero bytes without error.
class Base64Decoder {
 public:
  // Appends to `out`, which must outlive the decoder.
  explicit Base64Decoder(std::string& out) : out_(out) {}

  // Starts a new text: clears the output and forgets any refusal.
  void reset();
  // Decodes the next piece of the text. Once the text is refused, further pieces are ignored.
  void feed(std::string_view piece);
  // True when the text fed since the last reset is valid base64 and complete.
  bool finish() const;
  bool refused() const { return refused_; }

  // The output room that a text of `textSize` characters can need while it is decoded.
  static std::size_t roomFor(std::size_t textSize) { return (textSize + 3) / 4 * 3 + 4; }

 private:
  enum class Phase : std::uint8_t {
    data,       // in the groups of data
    secondPad,  // after "=" that follows two data characters: a second "=" must come
    done,       // after the padding: only line breaks may follow
  };
  std::size_t decodePiece(std::string_view piece, char* dst, std::size_t written);

  std::string& out_;
  std::uint32_t group_ = 0;  // the values of the current group's characters so far
  int have_ = 0;             // how many characters of the current group have come
  Phase phase_ = Phase::data;
  bool refused_ = false;
};

// The bytes that `text` encodes, or nothing when it is not valid base64 (as Base64Decoder
// decides).
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace qpa::base
