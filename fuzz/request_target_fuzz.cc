// The request target as the server takes it apart, the redirect of unclean paths, the Host
// header check, and the path clean-up under them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/path.h"
#include "fuzz_check.h"
#include "http/host.h"
#include "http/request_target.h"

using namespace qpa;
using namespace qpa::base;
using namespace qpa::http;

namespace {

// Clean-up the slow, obvious way: a stack of elements.
std::string referenceClean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t climbs = 0;  // leading ".." of a relative path
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t end = std::min(path.find('/', i), path.size());
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (!kept.empty()) {
      kept.pop_back();
    } else if (!rooted) {
      ++climbs;
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t c = 0; c < climbs; ++c) out += out.empty() || out == "/" ? ".." : "/..";
  for (std::string_view element : kept) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += element;
  }
  return out.empty() ? "." : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string clean = cleanPath(text);
  FUZZ_CHECK(clean == referenceClean(text));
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
  // A browser reads a backslash in the path as "/"; in the query it is only a character.
  FUZZ_CHECK(location->substr(0, location->find('?')).find('\\') == std::string::npos);
  for (unsigned char c : *location) FUZZ_CHECK(c > 0x20 && c != 0x7f);
  auto next = parseRequestTarget(*location);
  FUZZ_CHECK(next.has_value());
  FUZZ_CHECK(!cleanPathRedirect(*next));
  return 0;
}
