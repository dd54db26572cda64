// The Idempotency-Key header: whatever the value, it is refused with one of the three messages
// or read as a key of 1 to 255 printable ASCII characters, and writing that key back in the
// quoted form (and, when it has only token characters, the bare form) reads as the same key.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "job_keys.h"

using namespace qpa;
using namespace qpa::base;

namespace {

Result<std::string> readValue(std::string value) {
  http::Request req;
  req.headers.emplace_back("Idempotency-Key", std::move(value));
  return readIdempotencyKey(req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  Result<std::string> key = readValue(value);
  if (!key) {
    const std::string& why = key.error().message();
    FUZZ_CHECK(why == "Idempotency-Key is empty" ||
               why == "Idempotency-Key is longer than 255 characters" ||
               why == "Idempotency-Key must be a quoted string or a bare token");
    return 0;
  }
  FUZZ_CHECK(!key->empty() && key->size() <= maxIdempotencyKey);
  bool token = true;
  std::string quoted = "\"";
  for (char c : *key) {
    FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
    token = token && c != ' ' && c != '"' && c != '\\' && c != '(' && c != ')' && c != ',' &&
            c != ';' && c != '<' && c != '=' && c != '>' && c != '?' && c != '@' && c != '[' &&
            c != ']' && c != '{' && c != '}';
  }
  quoted += '"';
  Result<std::string> again = readValue(quoted);
  FUZZ_CHECK(again && *again == *key);
  if (token) {
    Result<std::string> bare = readValue(*key);
    FUZZ_CHECK(bare && *bare == *key);
  }
  return 0;
}
