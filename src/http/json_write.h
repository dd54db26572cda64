// Writing the agent's JSON replies: a compact writer whose strings are escaped so that a reply
// is safe to embed in HTML, and writeJSON, which sends one value as a reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/types.h"

namespace qpa::http {

// Builds one compact JSON value (no white space between tokens). The caller decides the order
// of object keys and must nest begin/end calls properly; the writer only places commas and
// colons.
//
// Strings: quotation mark and backslash get a backslash; \b \f \n \r \t their short forms; other
// control characters and "<" ">" "&" are written as \u00XX with lower-case hex; U+2028 and
// U+2029 as \u2028 and \u2029; each byte that is not part of valid UTF-8 as \ufffd. Everything
// else, non-ASCII text included, is copied as it is.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& boolean(bool b);
  JsonWriter& null();

  const std::string& text() const { return out_; }

 private:
  // Writes the comma that separates this value from the one before it in the open container.
  void separate();
  void quoted(std::string_view s);

  std::string out_;
  std::vector<bool> containerEmpty_;  // one entry per open object or array
  bool afterKey_ = false;
};

// Sends the value as the reply: Content-Type "application/json" (replacing any earlier value),
// the status, the JSON text and one newline.
void writeJSON(http::Response& res, int status, const JsonWriter& json);

}  // namespace qpa::http
