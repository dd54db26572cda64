/*
 * Appends tokens to one string as they are called: separate() places commas from a stack holding,
 * for each open container, whether it is still empty, and a flag set by key() keeps the value
 * after a key from getting a comma. quoted() writes strings, copying runs of plain printable ASCII
 * whole and escaping byte by byte otherwise.
 */
#include "http/json_write.h"

#include <array>

#include "base/utf8_scan.h"

namespace qpa::http {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Printable ASCII other than the characters that are always escaped, as a table: the test
// runs for every byte of every reply.
constexpr auto plainTable = [] {
  std::array<bool, 256> table{};
  // 0x7f counts as plain and is copied raw; only bytes below 0x20 are treated as control
  // characters here.
  for (int b = 0x20; b < 0x80; ++b) table[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) table[b] = false;
  return table;
}();

bool plainAscii(unsigned char b) { return plainTable[b]; }

}  // namespace

void JsonWriter::separate() {
  // The value right after key() takes no comma: the colon already separates it.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (containerEmpty_.empty()) return;
  // For example beginObject, key("a"), string("x"), key("b") gives {"a":"x","b": with the comma
  // before the second key, since the object was no longer empty.
  if (!containerEmpty_.back()) out_.push_back(',');
  containerEmpty_.back() = false;
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  containerEmpty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  // Pops the entry of the innermost open container, so each end call must match an earlier begin.
  containerEmpty_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  containerEmpty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  containerEmpty_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  quoted(k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  quoted(s);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  return *this;
}

void JsonWriter::quoted(std::string_view s) {
  out_.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of printable ASCII that needs no escape, most of any reply, are copied whole.
    size_t plainEnd = i;
    while (plainEnd < s.size() && plainAscii(static_cast<unsigned char>(s[plainEnd]))) ++plainEnd;
    if (plainEnd != i) {
      out_.append(s.substr(i, plainEnd - i));
      i = plainEnd;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\b':
          out_.append("\\b");
          break;
        case '\f':
          out_.append("\\f");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case '\t':
          out_.append("\\t");
          break;
        case '<':
        case '>':
        case '&':
          // Escaped so that a reply shown or embedded in HTML cannot open markup.
          out_.append("\\u00");
          out_.push_back(hexDigits[b >> 4]);
          out_.push_back(hexDigits[b & 0xf]);
          break;
        default:
          if (b < 0x20) {
            out_.append("\\u00");
            out_.push_back(hexDigits[b >> 4]);
            out_.push_back(hexDigits[b & 0xf]);
          } else {
            out_.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const size_t len = base::utf8SequenceLength(s, i);
    // A zero length means the bytes at i do not start valid UTF-8; only that one byte is replaced,
    // and the scan goes on at the next.
    if (len == 0) {
      out_.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source, so they never go out raw.
    if (len == 3 && b == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // Both encode as e2 80 followed by a8 or a9, hence the mask on the last byte.
      out_.append(static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
    } else {
      out_.append(s.substr(i, len));
    }
    i += len;
  }
  out_.push_back('"');
}

void writeJSON(http::Response& res, int status, const JsonWriter& json) {
  res.set("Content-Type", "application/json");
  res.writeHeader(status);
  res.write(json.text());
  res.write("\n");
}

}  // namespace qpa::http
