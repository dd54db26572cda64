#include "print_request.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"

using namespace qpa;
using namespace qpa::base;
using namespace qpa::http;

using namespace std::string_literals;

namespace {

const std::string invalid = "invalid JSON body";
const std::string tooLarge = "request body is larger than the 8388608 byte limit";

// Reads the body as /print does, decoding the payload into `payload` (into scratch space when
// none is given), or as `use` says.
Status runDecode(http::BodyReader& body, PrintRequest& dest, PayloadUse use = PayloadUse::decode,
                 DecodedPayload* payload = nullptr) {
  DecodedPayload scratch;
  if (use == PayloadUse::decode && payload == nullptr) payload = &scratch;
  http::Request req;
  req.method = "POST";
  req.body = &body;
  boost::asio::io_context io;
  std::optional<Status> result;
  boost::asio::co_spawn(io, decodeBody(req, dest, use, payload),
                        [&](std::exception_ptr e, Status s) {
                          if (e) std::rethrow_exception(e);
                          result = std::move(s);
                        });
  io.run();
  return std::move(*result);
}

// The error's text, "" for none. Every error of the body is the request's own fault: a 400.
std::string errorOf(const Status& s) {
  if (s) return "";
  EXPECT_EQ(s.error().kind(), ErrorKind::invalid);
  return s.error().message();
}

// Delivers fixed pieces, then ends as told; records how many pieces the sink took.
class ScriptedBody final : public http::BodyReader {
 public:
  ScriptedBody(std::vector<std::string> pieces, http::BodyEnd end)
      : pieces_(std::move(pieces)), end_(end) {}
  boost::asio::awaitable<http::BodyEnd> read(std::function<bool(std::string_view)> sink) override {
    for (const auto& piece : pieces_) {
      ++delivered;
      if (!sink(piece)) co_return http::BodyEnd::stopped;
    }
    co_return end_;
  }
  int delivered = 0;

 private:
  std::vector<std::string> pieces_;
  http::BodyEnd end_;
};

}  // namespace

TEST(DecodeBodyTest, ReadsTheFirstValue) {
  struct Case {
    std::string body;
    std::string error;  // "" for none
    std::string printer;
    std::string data;  // the payload decoded, or notBase64 when it was not valid base64
  };
  const std::string notBase64 = "(not base64)";
  const std::string deep = std::string(999, '[') + std::string(999, ']');
  const Case cases[] = {
      {R"({"printer":"/dev/usb/lp1","dataBase64":"QQ=="})", "", "/dev/usb/lp1", "A"},
      {R"( {"dataBase64":"QQ==" , "printer" : "p"} )", "", "p", "A"},
      {R"({})", "", "", ""},
      // Empty bodies and null are an empty request.
      {"", "", "", ""},
      {" \t\r\n ", "", "", ""},
      {"null", "", "", ""},
      {" null {", "", "", ""},
      // Keys in another letter case, exact or folded; "ſ" (long s) folds to "s".
      {R"({"PRINTER":"p","DATABASE64":"d"})", "", "p", notBase64},
      {R"({"Printer":"p","databaSE64":"d"})", "", "p", notBase64},
      {"{\"databa\xc5\xbf"
       "e64\":\"d\"}",
       "", "", notBase64},
      {R"({"\u0070rinter":"p"})", "", "p", ""},
      {R"({"printer ":"p","printers":"q","data":"d","dataBase64x":"e"})", "", "", ""},
      {"{\"printer\xff\":\"p\"}", "", "", ""},
      {R"({")" + std::string(100, 'p') + R"(":"p"})", "", "", ""},
      // Unknown keys with any value, nested up to 1000 levels in all, are skipped.
      {R"({"x":{"printer":"nested","a":[1,-2.5e300,{"dataBase64":null}]},"printer":"p"})", "", "p",
       ""},
      {R"({"n":123456789012345678901234567890,"t":true,"f":false,"z":null,"s":"s","printer":"p"})",
       "", "p", ""},
      {R"({"deep":)" + deep + R"(,"printer":"p"})", "", "p", ""},
      // Repeated keys: the last wins; null leaves the field as it was.
      {R"({"printer":"a","printer":"b"})", "", "b", ""},
      {R"({"printer":"a","PRINTER":"b","Printer":"c"})", "", "c", ""},
      {R"({"printer":"a","printer":null})", "", "a", ""},
      {R"({"printer":null,"dataBase64":null})", "", "", ""},
      {R"({"printer":"long name","printer":""})", "", "", ""},
      // Only the first value counts; what follows is not looked at.
      {R"({"printer":"a"} trailing text)", "", "a", ""},
      {R"({"printer":"a"}{"printer":"b"})", "", "a", ""},
      {"{\"printer\":\"a\"}\0\xff"s, "", "a", ""},
      // Strings: escapes, NUL, and invalid UTF-8 turned into U+FFFD byte by byte.
      {R"({"printer":"\u0000x\"\\\/\u00e9\ud83d\udda8"})", "", "\0x\"\\/\xc3\xa9\xf0\x9f\x96\xa8"s,
       ""},
      {"{\"printer\":\"a\xff"
       "b\"}",
       "",
       "a\xef\xbf\xbd"
       "b",
       ""},
      {"{\"printer\":\"\xed\xa0\x80\xc3\"}", "", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       ""},
      {"{\"printer\":\"caf\xc3\xa9 <&>\"}", "", "caf\xc3\xa9 <&>", ""},
      // The payload is taken as sent, not repaired: base64 decoding refuses it.
      {"{\"dataBase64\":\"QQ\xff==\"}", "", "", notBase64},
      // Wrong types.
      {R"({"printer":5})", invalid, "", ""},
      {R"({"printer":true})", invalid, "", ""},
      {R"({"printer":["a"]})", invalid, "", ""},
      {R"({"dataBase64":{}})", invalid, "", ""},
      {R"([])", invalid, "", ""},
      {R"([{"printer":"a"}])", invalid, "", ""},
      {R"("printer")", invalid, "", ""},
      {R"(42)", invalid, "", ""},
      {R"(false)", invalid, "", ""},
      // Malformed or cut short.
      {R"({"printer":"a")", invalid, "", ""},
      {R"({"printer":"a)", invalid, "", ""},
      {R"({"printer")", invalid, "", ""},
      {R"({)", invalid, "", ""},
      {R"(nul)", invalid, "", ""},
      {R"({"printer":"a",})", invalid, "", ""},
      {R"({printer:"a"})", invalid, "", ""},
      {R"({'printer':'a'})", invalid, "", ""},
      {R"({"printer":"a" /* note */})", invalid, "", ""},
      {R"({"n":01})", invalid, "", ""},
      {R"({"n":NaN})", invalid, "", ""},
      {R"({"printer":"\x41"})", invalid, "", ""},
      {"{\"printer\":\"a\nb\"}", invalid, "", ""},  // raw control character
      {"{\"printer\":\"a\0b\"}"s, invalid, "", ""},
      {"\0{}"s, invalid, "", ""},
      {"\xef\xbb\xbf{}", invalid, "", ""},  // byte-order mark
      {"}", invalid, "", ""},
      // Nesting past 1000 levels is refused, however deep it goes, without a crash.
      {R"({"deep":)" + std::string(1000, '[') + std::string(1000, ']') + "}", invalid, "", ""},
      {std::string(20000, '['), invalid, "", ""},
      {R"({"x":)" + std::string(20000, '['), invalid, "", ""},
  };
  for (const auto& c : cases) {
    // Bodies arrive in pieces of any size: one byte at a time splits every token, escape and
    // UTF-8 sequence.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}}) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(c.body.substr(0, 80)) << " in pieces of " << piece);
      http::MemoryBody body(c.body, static_cast<size_t>(-1), piece);
      PrintRequest dest;
      DecodedPayload payload;
      const Status s = runDecode(body, dest, PayloadUse::decode, &payload);
      EXPECT_EQ(errorOf(s), c.error);
      if (!c.error.empty()) continue;
      EXPECT_EQ(dest.printer, c.printer);
      EXPECT_EQ(payload.valid ? payload.bytes : notBase64, c.data);
    }
  }
}

TEST(DecodeBodyTest, DecodesThePayloadAsItArrives) {
  struct Case {
    std::string body;
    std::string error;  // "" for none
    bool valid;
    std::string bytes;
  };
  const Case cases[] = {
      {R"({"printer":"p","dataBase64":"QUJD"})", "", true, "ABC"},
      {R"({"dataBase64":"QUJDRA==","printer":"p"})", "", true, "ABCD"},
      {R"({"dataBase64":"QUJD\r\nRA=\r\n="})", "", true, "ABCD"},  // JSON-escaped line breaks
      {R"({"dataBase64":"\u0051\u0051=\u003d"})", "", true, "A"},
      {R"({"dataBase64":"\/\/\/\/"})", "", true, "\xff\xff\xff"},
      {R"({"DATABASE64":"QQ=="})", "", true, "A"},
      // Missing, null or empty: no bytes, which the endpoint reports as missing.
      {R"({"printer":"p"})", "", true, ""},
      {R"({"dataBase64":null})", "", true, ""},
      {R"({"dataBase64":""})", "", true, ""},
      {"", "", true, ""},
      // Refused text is recorded, not reported as a body error.
      {R"({"dataBase64":"QUJ!","printer":"p"})", "", false, ""},
      {R"({"dataBase64":"QQ"})", "", false, ""},
      {"{\"dataBase64\":\"QQ\xff=\"}", "", false, ""},
      {R"({"dataBase64":"QQ== "})", "", false, ""},
      // Repeated keys: the last wins, null leaves the earlier value.
      {R"({"dataBase64":"QUJ!","dataBase64":"QQ=="})", "", true, "A"},
      {R"({"dataBase64":"QQ==","dataBase64":"QUJ!"})", "", false, ""},
      {R"({"dataBase64":"QUJD","DataBase64":"QQ=="})", "", true, "A"},
      {R"({"dataBase64":"QQ==","dataBase64":null})", "", true, "A"},
      {R"({"dataBase64":"QQ==","dataBase64":""})", "", true, ""},
      // Nested keys are not the payload; the wrong type is still a body error.
      {R"({"x":{"dataBase64":"QUJD"}})", "", true, ""},
      {R"({"dataBase64":5})", invalid, true, ""},
      {R"({"dataBase64":"QQ==")", invalid, true, ""},
  };
  for (const auto& c : cases) {
    // Pieces of 1, 3, 4 and 7 bytes split groups, padding and escapes at every point.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{65536}}) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(c.body) << " in pieces of " << piece);
      http::MemoryBody body(c.body, static_cast<size_t>(-1), piece);
      PrintRequest dest;
      DecodedPayload payload;
      EXPECT_EQ(errorOf(runDecode(body, dest, PayloadUse::decode, &payload)), c.error);
      if (!c.error.empty()) continue;
      EXPECT_EQ(payload.valid, c.valid);
      if (c.valid) {
        EXPECT_EQ(payload.bytes, c.bytes);
      }
    }
  }
}

TEST(DecodeBodyTest, IgnoredPayloadIsNeitherKeptNorChecked) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"printer":"p","dataBase64":"not base64!"})", ""},
      {R"({"dataBase64":"QQ==","printer":"p"})", ""},
      {R"({"printer":"p","dataBase64":[1]})", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http::MemoryBody body(c.body, static_cast<size_t>(-1), 3);
    PrintRequest dest;
    DecodedPayload payload;
    EXPECT_EQ(errorOf(runDecode(body, dest, PayloadUse::ignore, &payload)), c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(dest.printer, "p");
    EXPECT_EQ(payload.bytes, "");
    EXPECT_TRUE(payload.valid);
  }
}

TEST(DecodeBodyTest, BodyCap) {
  const size_t cap = 64;
  const std::string value = R"({"printer":"p"})";
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"string still open at the cap", R"({"dataBase64":")" + std::string(100, 'A') + R"("})",
       tooLarge},
      {"white space only past the cap", std::string(100, ' '), tooLarge},
      {"number at the top level past the cap", std::string(100, '1'), tooLarge},
      // The wrong type is found first, but the value is not complete before the cap.
      {"wrong type, then past the cap", R"({"printer":5,"x":")" + std::string(100, 'A'), tooLarge},
      {"malformed before the cap", R"({"printer":x)" + std::string(100, ' '), invalid},
      // The whole body counts, not just its first value.
      {"value complete, white space past the cap", value + std::string(100, ' '), tooLarge},
      {"value complete, text within the cap", value + " trailing text", ""},
      {"value ends on the last byte of the cap",
       R"({"printer":")" + std::string(cap - 14, 'p') + R"("})", ""},
      {"value ends on the last byte of the cap, text after it",
       R"({"printer":")" + std::string(cap - 14, 'p') + R"("})" + "garbage", tooLarge},
      {"body exactly at the cap, value cut short", R"({"printer":")" + std::string(cap - 12, 'p'),
       invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t{1}, size_t{65536}}) {
      http::MemoryBody body(c.body, cap, piece);
      PrintRequest dest;
      EXPECT_EQ(errorOf(runDecode(body, dest)), c.error);
    }
  }
}

TEST(DecodeBodyTest, FullSizeJobAtTheRealCap) {
  // White space before the value makes the body exactly the cap with whole base64 groups.
  const std::string head = R"({"printer":"/dev/usb/lp0","dataBase64":")";
  const std::string tail = R"("})";
  const size_t room = bodyCap - head.size() - tail.size();
  const std::string lead(room % 4, ' ');
  const std::string payload(room - lead.size(), 'A');  // zero bytes in base64
  ASSERT_EQ(lead.size() + head.size() + payload.size() + tail.size(), bodyCap);
  {
    http::MemoryBody body(lead + head + payload + tail, bodyCap);
    PrintRequest dest;
    DecodedPayload decoded;
    ASSERT_EQ(errorOf(runDecode(body, dest, PayloadUse::decode, &decoded)), "");
    EXPECT_TRUE(decoded.valid);
    EXPECT_EQ(decoded.bytes.size(), payload.size() / 4 * 3);
    EXPECT_TRUE(decoded.bytes == std::string(payload.size() / 4 * 3, '\0'));
  }
  {
    http::MemoryBody body(lead + head + payload + "A" + tail, bodyCap);
    PrintRequest dest;
    EXPECT_EQ(errorOf(runDecode(body, dest)), tooLarge);
  }
}

TEST(DecodeBodyTest, ReadsTheWholeBodyAndRefusesOneThatDidNotArrive) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    http::BodyEnd end;
    std::string error;
    int delivered;
  };
  const std::string incomplete = "request body did not arrive in full";
  const Case cases[] = {
      {"value in the first piece, body complete",
       {R"({"printer":"p"})", "more", "more"},
       http::BodyEnd::complete,
       "",
       3},
      // A short Content-Length, a missing last chunk or the read time-out after a whole value.
      {"value in the first piece, then the read fails",
       {R"({"printer":"p"})", "more", "more"},
       http::BodyEnd::failed,
       incomplete,
       3},
      {"value ends in the second piece, then the read fails",
       {R"({"printer")", R"(:"p"} x)", "more"},
       http::BodyEnd::failed,
       incomplete,
       3},
      {"value complete, body past the cap",
       {R"({"printer":"p"})", "more"},
       http::BodyEnd::tooLarge,
       tooLarge,
       2},
      {"read fails before the value ends", {R"({"printer")"}, http::BodyEnd::failed, invalid, 1},
      {"read fails on an empty body", {}, http::BodyEnd::failed, invalid, 0},
      {"malformed: no further reading",
       {R"({"printer"x)", "more"},
       http::BodyEnd::complete,
       invalid,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBody body(c.pieces, c.end);
    PrintRequest dest;
    EXPECT_EQ(errorOf(runDecode(body, dest)), c.error);
    EXPECT_EQ(body.delivered, c.delivered);
  }
}

TEST(DecodeBodyTest, FullSizeJobDecodesIntoOneBuffer) {
  const std::string head = R"({"printer":"/dev/usb/lp0","dataBase64":")";
  const std::string tail = R"("})";
  std::string text;
  std::string expected;
  for (size_t i = 0; text.size() + 4 <= bodyCap - head.size() - tail.size(); ++i) {
    text += "AAEC";  // the bytes 0, 1, 2
    expected += std::string("\0\1\2", 3);
  }
  http::MemoryBody body(head + text + tail, bodyCap);
  PrintRequest dest;
  DecodedPayload payload;
  ASSERT_EQ(errorOf(runDecode(body, dest, PayloadUse::decode, &payload)), "");
  EXPECT_TRUE(payload.valid);
  EXPECT_TRUE(payload.bytes == expected);
  // Room for the largest job is taken once, not grown by doubling past it.
  EXPECT_LE(payload.bytes.capacity(), Base64Decoder::roomFor(bodyCap));
}
