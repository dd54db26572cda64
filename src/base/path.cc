#include "base/path.h"

#include <algorithm>

namespace qpa::base {

namespace {

// Whether cleanPath would give `path` back unchanged: no empty, "." or ".." element and no
// trailing "/". Device paths and request paths nearly always are, and need no rebuilding.
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  for (std::size_t i = path.front() == '/' ? 1 : 0; i <= path.size();) {
    std::size_t end = std::min(path.find('/', i), path.size());
    std::string_view element = path.substr(i, end - i);
    if (element.empty() || element == "." || element == "..") return false;
    i = end + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // `dotdot` marks where a ".." can no longer back up: after the root or after leading "..".
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
      const size_t end = std::min(path.find('/', r), n);
      out.append(path.substr(r, end - r));
      r = end;
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append("/").append(name);
  return cleanPath(joined);
}

}  // namespace qpa::base
