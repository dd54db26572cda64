/*
 * Splits an -origin value at its commas and trims each piece with trimSpace. The returned views
 * point into the caller's string, which must outlive them.
 */
#include "base/options.h"

#include "base/utf8_scan.h"

namespace qpa::base {

std::vector<std::string_view> originEntries(std::string_view origins) {
  std::vector<std::string_view> entries;
  for (;;) {
    const size_t comma = origins.find(',');
    const std::string_view entry = trimSpace(origins.substr(0, comma));
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string_view::npos) return entries;
    origins.remove_prefix(comma + 1);
  }
}

}  // namespace qpa::base
