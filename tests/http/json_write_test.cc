#include "http/json_write.h"

#include <gtest/gtest.h>

#include <string>

using namespace qpa;
using namespace qpa::http;

TEST(JsonWriterTest, EscapesStrings) {
  struct Case {
    // in is a std::string so an input may hold NUL bytes; the control-byte case passes an explicit
    // length of 4 because a C literal would end at its leading NUL.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain /dev/usb/lp0", R"("plain /dev/usb/lp0")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character that needs escaping
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // the neighbours stay raw
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // a real U+FFFD stays raw
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},  // cut-short sequence at the end
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},                                 // each byte of a cut-short sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xbf", R"("\ufffd\ufffd")"},                      // stray continuation bytes
  };
  for (const auto& c : cases) {
    // PrintToString shows non-printable bytes escaped, so a failing case stays readable.
    SCOPED_TRACE(testing::PrintToString(c.in));
    JsonWriter w;
    w.string(c.in);
    EXPECT_EQ(w.text(), c.out);
  }
}

TEST(JsonWriterTest, WritesCompactStructureInCallersKeyOrder) {
  // The key "z<" shows that keys are escaped like string values.
  JsonWriter w;
  // clang-format off
  w.beginObject()
      .key("platform").string("linux")
      .key("printerStates").beginArray()
          .beginObject().key("name").string("/dev/usb/lp0").key("online").boolean(true).endObject()
          .beginObject().key("name").string("/dev/usb/lp1").key("online").boolean(false).endObject()
      .endArray()
      .key("printers").beginArray().string("/dev/usb/lp0").string("/dev/usb/lp1").endArray()
      .key("status").string("ok")
      .key("z<").null()
      .key("empty").beginArray().endArray()
      .key("nested").beginObject().endObject()
      .endObject();
  // clang-format on
  EXPECT_EQ(w.text(),
            R"({"platform":"linux","printerStates":[{"name":"/dev/usb/lp0","online":true},)"
            R"({"name":"/dev/usb/lp1","online":false}],"printers":["/dev/usb/lp0","/dev/usb/lp1"],)"
            R"("status":"ok","z\u003c":null,"empty":[],"nested":{}})");

  JsonWriter bare;
  // A writer may start with an array, and an empty nested array still takes its separating comma.
  bare.beginArray().null().boolean(false).beginArray().endArray().endArray();
  EXPECT_EQ(bare.text(), "[null,false,[]]");
}

TEST(JsonWriterTest, WriteJsonReplacesContentTypeAndEndsWithNewline) {
  http::Response res;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("Access-Control-Allow-Origin", "https://app.quelvaro.org");
  JsonWriter w;
  w.beginObject().key("error").string("no <printer>").endObject();
  // The earlier Content-Type is replaced in its place, keeping header order. Other headers stay as
  // they were, the status is set, and a newline follows the JSON text.
  writeJSON(res, 503, w);
  EXPECT_EQ(res.status(), 503);
  EXPECT_EQ(res.body(), "{\"error\":\"no \\u003cprinter\\u003e\"}\n");
  const http::Fields expected = {{"Content-Type", "application/json"},
                                 {"Access-Control-Allow-Origin", "https://app.quelvaro.org"}};
  EXPECT_EQ(res.headers(), expected);
}
