// The status page, its script and its style sheet, embedded from web/ at build time.
#pragma once

#include <string_view>

namespace web {
extern const std::string_view index_html;
extern const std::string_view app_js;
extern const std::string_view app_css;
}  // namespace web
