// The agent's whole configuration: the command-line flag values, set once while parsing and
// only read afterwards, and the entries of the -origin list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qpa::base {

inline constexpr std::string_view agentVersion = QPA_VERSION;
inline constexpr std::string_view agentPlatform = "linux";
inline constexpr std::string_view defaultOrigins = QPA_DEFAULT_ORIGINS;

struct Options {
  std::int64_t port = 9110;
  std::string origin{defaultOrigins};
  std::string device;
  std::string logdir;
  bool install = false;
  bool uninstall = false;
  bool console = false;  // accepted, read by nothing
  bool run = false;      // accepted, read by nothing
  bool stop = false;
  bool start = false;
  bool browserPolicy = false;    // the -browser-policy command
  bool noBrowserPolicy = false;  // -install leaves browser policy alone
};

// The entries of an -origin value: the pieces between commas with Unicode white space trimmed
// from both ends, empty ones left out, in order.
std::vector<std::string_view> originEntries(std::string_view origins);

}  // namespace qpa::base
