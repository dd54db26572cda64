// Quoting for messages and log lines: whatever the text, the result is one line of valid UTF-8
// in double quotes, and reading its escapes back gives the text again.
#include <utf8proc.h>

#include <cstdint>
#include <string>

#include "base/quote.h"
#include "fuzz_check.h"

using namespace qpa;
using namespace qpa::base;

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // quote() writes lower-case digits only
}

void appendUtf8(std::string& out, std::uint32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  FUZZ_CHECK(n > 0);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Reads back what quote() wrote.
std::string unquote(std::string_view q) {
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    FUZZ_CHECK(c != '"');
    if (c != '\\') {
      out += c;
      continue;
    }
    FUZZ_CHECK(i + 1 < q.size());
    char e = q[++i];
    auto digits = [&](int n) {
      FUZZ_CHECK(i + n < q.size());
      std::uint32_t v = 0;
      for (int k = 1; k <= n; ++k) {
        int d = hex(q[i + k]);
        FUZZ_CHECK(d >= 0);
        v = v << 4 | static_cast<std::uint32_t>(d);
      }
      i += n;
      return v;
    };
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
        out += static_cast<char>(digits(2));
        break;
      case 'u':
        appendUtf8(out, digits(4));
        break;
      case 'U':
        appendUtf8(out, digits(8));
        break;
      default:
        FUZZ_CHECK(false);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string q = quote(text);
  // No byte that could end or forge a log line, and valid UTF-8 throughout.
  for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  FUZZ_CHECK(utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(q.data()),
                                static_cast<utf8proc_ssize_t>(q.size()), nullptr, 0,
                                UTF8PROC_COMPOSE) >= 0);
  FUZZ_CHECK(unquote(q) == text);
  return 0;
}
