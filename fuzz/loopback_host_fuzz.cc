// The loopback test of a request's host, and the host:port split it rests on.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "http/loopback.h"

using namespace qpa;
using namespace qpa::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool loopback = loopbackHost(text);
  if (auto parts = splitHostPort(text)) {
    // Both parts lie inside the text.
    const char* begin = text.data();
    const char* end = begin + text.size();
    FUZZ_CHECK(parts->host.empty() ||
               (parts->host.data() >= begin && parts->host.data() + parts->host.size() <= end));
    FUZZ_CHECK(parts->port.empty() ||
               (parts->port.data() >= begin && parts->port.data() + parts->port.size() <= end));
  }
  if (loopback) {
    // The host part of a loopback host is made of the characters of names and addresses only:
    // nothing that could smuggle another host past the check. (The port is not examined.)
    auto parts = splitHostPort(text);
    std::string_view host = parts ? parts->host : text;
    for (unsigned char c : host) {
      FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '/' && c != '@' && c != '\\' && c != '%');
    }
  }
  return 0;
}
