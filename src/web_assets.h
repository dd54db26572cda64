// The status page, its script and its style sheet, embedded from web/ at build time.
#pragma once

#include <string_view>

namespace qpa::web {

extern const std::string_view indexHtml;
extern const std::string_view appJs;
extern const std::string_view appCss;

}  // namespace qpa::web
