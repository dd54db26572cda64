#include "print_request.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <boost/json/basic_parser_impl.hpp>
#include <string_view>

#include "base/base64.h"
#include "base/utf8_scan.h"

namespace qpa {

namespace {

namespace json = boost::json;

// The key's simple case folding: every code point mapped to upper(lower(c)), each bad byte to
// U+FFFD, so that keys differing only in letter case (including, say, the long s for "s") fold
// alike.
std::string foldKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  size_t i = 0;
  while (i < key.size()) {
    const size_t len = base::utf8SequenceLength(key, i);
    utf8proc_int32_t c = 0xfffd;
    if (len != 0) {
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(key.data() + i),
                       static_cast<utf8proc_ssize_t>(len), &c);
    }
    i += len == 0 ? 1 : len;
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(utf8proc_toupper(utf8proc_tolower(c)), buf);
    folded.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return folded;
}

// Payloads up to this size grow as strings usually do.
constexpr size_t smallPayload = 64 * 1024;

// A key longer than this cannot fold to either field name, so it is not collected further.
constexpr size_t longestMatchingKey = 64;

// The events of the JSON parser, turned into the fields of a PrintRequest. Values of unknown
// keys, at any depth, are passed over without being kept.
class RequestFields {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  RequestFields(PrintRequest& dest, PayloadUse use, DecodedPayload* payload)
      : dest_(dest), use_(use), payload_(payload), decoder_(payload ? payload->bytes : scratch_) {}

  // A value of the wrong type does not stop the reading: the whole value must still be read
  // (and be well-formed), so that a body over the limit is reported as such.
  bool wrongType() const { return wrongType_; }
  bool complete() const { return complete_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) {
    complete_ = true;
    return true;
  }

  bool on_object_begin(json::error_code&) {
    if (depth_ == 1) scalarIntoField();  // an object where a field wants a string
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    scalarIntoField();  // the whole body, or a field, cannot be an array
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) collectKey(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    collectKey(s);
    target_ = Field::none;
    if (key_.size() <= longestMatchingKey) target_ = fieldOf(key_);
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    appendString(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    appendString(s);
    if (depth_ == 0) wrongType_ = true;
    if (depth_ == 1) {
      // The pieces may split a UTF-8 sequence, so the text is checked once it is whole. The
      // payload is left as sent: base64 decoding refuses any byte outside ASCII either way.
      if (target_ == Field::printer) base::repairUtf8(dest_.printer);
      if (target_ == Field::payload) payload_->valid = decoder_.finish();
      target_ = Field::none;
    }
    inString_ = false;
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalarIntoField(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalarIntoField(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalarIntoField(); }
  bool on_bool(bool, json::error_code&) { return scalarIntoField(); }
  bool on_null(json::error_code&) {
    // null fits anything and changes nothing.
    if (depth_ == 1) target_ = Field::none;
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Where the string value of the current key of the top object goes.
  enum class Field { none, printer, payload, payloadIgnored };

  Field fieldOf(std::string_view key) const {
    static const std::string foldedPrinter = foldKey("printer");
    static const std::string foldedDataBase64 = foldKey("dataBase64");
    const std::string folded = foldKey(key);
    if (folded == foldedPrinter) return Field::printer;
    if (folded != foldedDataBase64) return Field::none;
    switch (use_) {
      case PayloadUse::decode:
        return payload_ != nullptr ? Field::payload : Field::payloadIgnored;
      case PayloadUse::ignore:
        return Field::payloadIgnored;
    }
    return Field::none;
  }

  void collectKey(std::string_view s) {
    if (key_.size() <= longestMatchingKey) key_.append(s.substr(0, longestMatchingKey + 1));
  }

  void appendString(std::string_view s) {
    if (depth_ != 1 || target_ == Field::none) return;
    const bool first = !inString_;
    inString_ = true;
    switch (target_) {
      case Field::printer:
        if (first) dest_.printer.clear();  // a repeated key: the last value wins
        dest_.printer.append(s);
        return;
      case Field::payload:
        if (first) {
          decoder_.reset();
          payload_->valid = true;
        }
        reserveForLargeJob(payload_->bytes, payload_->bytes.size() + s.size(),
                           base::Base64Decoder::roomFor(http::bodyCap));
        decoder_.feed(s);  // the decoded bytes go straight into payload_->bytes
        return;
      case Field::payloadIgnored:
      case Field::none:
        return;
    }
  }

  // A payload can be megabytes long: once it outgrows a small job, room for the largest that
  // fits in a body saves copying it again at each doubling (and holding two copies meanwhile).
  // Pages of that room that are never written cost no memory.
  static void reserveForLargeJob(std::string& s, size_t grown, size_t largest) {
    if (grown > smallPayload && s.capacity() < largest) s.reserve(largest);
  }

  // A number, bool, array or object: wrong for the body as a whole and for either field.
  bool scalarIntoField() {
    if (depth_ == 0 || (depth_ == 1 && target_ != Field::none)) wrongType_ = true;
    if (depth_ == 1) target_ = Field::none;
    return true;
  }

  PrintRequest& dest_;
  PayloadUse use_;
  DecodedPayload* payload_;
  std::string scratch_;  // the decoder's output when there is no payload to decode into
  base::Base64Decoder decoder_;
  int depth_ = 0;               // open objects and arrays
  Field target_ = Field::none;  // the field the current value of the top object goes to
  std::string key_;             // the key being read, while at most longestMatchingKey + 1 long
  bool inString_ = false;
  bool wrongType_ = false;
  bool complete_ = false;
};

bool jsonWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

base::Status invalidBody() { return base::fail("invalid JSON body", base::ErrorKind::invalid); }

// A body that ended early or stalled past the read time-out: the client saw its upload fail and
// may well send the job again, so what did arrive is not acted on.
base::Status incompleteBody() {
  return base::fail("request body did not arrive in full", base::ErrorKind::invalid);
}

}  // namespace

boost::asio::awaitable<base::Status> decodeBody(http::Request& req, PrintRequest& dest,
                                                PayloadUse use, DecodedPayload* payload) {
  if (req.body == nullptr) co_return base::Status{};
  json::parse_options options;
  // The parser recurses once per level on the thread's stack (over 100 bytes a level in a
  // debug build) and replays that depth each time it resumes on a new piece, so nesting is
  // bounded well below what would strain a thread's stack. Real requests are one level deep.
  options.max_depth = 1000;
  // Strings may hold invalid UTF-8; RequestFields repairs the printer name itself.
  options.allow_invalid_utf8 = true;
  json::basic_parser<RequestFields> parser(options, dest, use, payload);

  bool started = false;  // a byte other than white space has been seen
  bool malformed = false;
  // Named, never a temporary of the co_await (the README's "Coroutines" says why).
  auto reading = req.body->read([&](std::string_view piece) {
    // Once the first value is complete, the rest of the body is read but not checked: a job is
    // taken only when the whole body has arrived, and only when it fits in the cap.
    if (parser.handler().complete()) return true;
    if (!started) {
      while (!piece.empty() && jsonWhiteSpace(piece.front())) piece.remove_prefix(1);
      if (piece.empty()) return true;
      started = true;
    }
    json::error_code ec;
    parser.write_some(true, piece.data(), piece.size(), ec);
    if (ec) {
      malformed = true;
      return false;
    }
    return true;
  });
  const http::BodyEnd end = co_await std::move(reading);

  if (malformed) co_return invalidBody();
  if (end == http::BodyEnd::tooLarge) {
    co_return base::fail(
        fmt::format("request body is larger than the {} byte limit", http::bodyCap),
        base::ErrorKind::invalid);
  }
  if (end == http::BodyEnd::failed) {
    co_return parser.handler().complete() ? incompleteBody() : invalidBody();
  }
  if (!parser.handler().complete()) {
    if (!started) co_return base::Status{};
    // The body has ended: a value still open is cut short, unless it is a number, which only
    // the end of the input completes.
    json::error_code ec;
    parser.write_some(false, "", 0, ec);
    if (ec || !parser.handler().complete()) co_return invalidBody();
  }
  if (parser.handler().wrongType()) co_return invalidBody();
  co_return base::Status{};
}

}  // namespace qpa
