#include "http/request_target.h"

#include <cctype>

#include "base/path.h"

namespace qpa::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Bytes that may appear in a request target at all: no controls, no space, no DEL.
bool validTargetBytes(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The five characters that could end an HTML attribute or start markup, as entities.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
  RequestTarget out;
  if (target == "*") {
    out.asterisk = true;
    return out;
  }
  if (target.empty() || !validTargetBytes(target)) return std::nullopt;
  std::string_view rest = target;
  if (rest.front() != '/') {
    // Absolute form: a scheme, "://", an authority, then the path.
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (char c : rest.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return std::nullopt;
      }
    }
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) out.rawQuery = std::string(rest.substr(q + 1));
  auto decoded = percentDecode(path);
  if (!decoded) return std::nullopt;
  out.escapedPath = std::string(path);
  out.path = std::move(*decoded);
  return out;
}

std::optional<std::string> cleanPathRedirect(const RequestTarget& target) {
  if (target.asterisk) return std::nullopt;
  const std::string& p = target.escapedPath;
  std::string rooted = p.empty() || p.front() != '/' ? "/" + p : p;
  std::string clean = base::cleanPath(rooted);
  if (rooted.size() > 1 && rooted.back() == '/' && clean != "/") clean += '/';
  if (clean == p) return std::nullopt;
  // Browsers read a backslash in a URL as a slash, so a location starting with a slash and a
  // backslash would send them to another host, as "//evil.example" would. Escaped, it names
  // the same path on this server.
  std::string location;
  location.reserve(clean.size());
  for (char c : clean) {
    if (c == '\\') {
      location += "%5C";
    } else {
      location += c;
    }
  }
  if (!target.rawQuery.empty()) location += "?" + target.rawQuery;
  return location;
}

Response redirectReply(std::string_view method, std::string_view location) {
  Response res;
  res.set("Location", location);
  if (method != "GET" && method != "HEAD") {
    res.writeHeader(301);
    return res;
  }
  res.set("Content-Type", "text/html; charset=utf-8");
  res.writeHeader(301);
  // The location comes from the request line, so it is escaped before it goes into HTML.
  res.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  return res;
}

}  // namespace qpa::http
