// The systemd service: the fixed names and places it runs under, and the text of its hardened
// unit file, with each flag value on the ExecStart line quoted so that it reaches the service as
// exactly one argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qpa::service {

inline constexpr std::string_view installPath = "/usr/local/bin/quelvaro-print-agent";
inline constexpr std::string_view unitPath = "/etc/systemd/system/quelvaro-print-agent.service";
inline constexpr std::string_view serviceName = "quelvaro-print-agent";
inline constexpr std::string_view serviceUser = "quelvaro-print";
inline constexpr std::string_view serviceLogDir = "/var/log/quelvaro";
inline constexpr std::string_view serviceGroup = "lp";

// The whole unit file text for a service with these flag values.
std::string systemdUnit(std::int64_t port, std::string_view origins, std::string_view device);

// One argument as it must stand on an ExecStart line so that systemd hands the service exactly
// `value` as one word: plain values stay as they are; any other is double-quoted with C escapes,
// "%%" for "%" and "$$" for "$", so that no value can add arguments or unit directives.
std::string execArgument(std::string_view value);

}  // namespace qpa::service
