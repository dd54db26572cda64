// Lexical path handling: clean-up and joining, without touching the file system.
#pragma once

#include <string>
#include <string_view>

namespace qpa::base {

// The shortest lexically equal path: runs of "/" become one, "." elements go, each ".." goes
// with the element before it (a ".." under the root just goes), no trailing "/"; "" becomes ".".
std::string cleanPath(std::string_view path);

// `dir` and `name` joined with one "/" and cleaned; an empty side is left out.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace qpa::base
