// The request target as the server takes it apart, the redirect of unclean paths, the Host
// header check, and the path clean-up under them.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "path.h"
#include "request_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string clean = cleanPath(text);
  FUZZ_CHECK(cleanPath(clean) == clean);  // clean-up is idempotent
  FUZZ_CHECK(!clean.empty());
  if (!text.empty() && text.front() == '/') {
    // A rooted path never climbs above the root.
    FUZZ_CHECK(clean.front() == '/');
    FUZZ_CHECK(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));
  }

  (void)validHostHeader(text);

  auto target = parseRequestTarget(text);
  if (!target) return 0;
  if (target->asterisk) {
    FUZZ_CHECK(!cleanPathRedirect(*target));
    return 0;
  }
  auto location = cleanPathRedirect(*target);
  if (!location) return 0;
  // The redirect goes to a path on this server (never a "//host" address), and following it
  // does not redirect again.
  FUZZ_CHECK(location->starts_with("/") && !location->starts_with("//"));
  for (unsigned char c : *location) FUZZ_CHECK(c > 0x20 && c != 0x7f);
  auto next = parseRequestTarget(*location);
  FUZZ_CHECK(next.has_value());
  FUZZ_CHECK(!cleanPathRedirect(*next));
  return 0;
}
