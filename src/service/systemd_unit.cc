#include "service/systemd_unit.h"

#include <fmt/format.h>

#include <algorithm>

namespace qpa::service {

namespace {

// Plain argument characters: none of them means anything to systemd's command-line parsing,
// specifier expansion or variable substitution.
bool isPlainArgumentChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_./:,=+@[]").find(c) != std::string_view::npos;
}

}  // namespace

std::string execArgument(std::string_view value) {
  if (!value.empty() && std::ranges::all_of(value, isPlainArgumentChar)) return std::string(value);
  std::string quoted = "\"";
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\r':
        quoted += "\\r";
        break;
      // Specifiers are expanded after unquoting, and variables when the command starts.
      case '%':
        quoted += "%%";
        break;
      case '$':
        quoted += "$$";
        break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          quoted += fmt::format("\\x{:02x}", byte);
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

std::string systemdUnit(std::int64_t port, std::string_view origins, std::string_view device) {
  std::string command = fmt::format("{} -port {} -origin {} -logdir {}", installPath, port,
                                    execArgument(origins), execArgument(serviceLogDir));
  if (!device.empty()) command += " -device " + execArgument(device);

  std::string unit =
      "[Unit]\n"
      "Description=Quelvaro Print Agent\n"
      "After=network.target\n"
      "\n"
      "[Service]\n";
  unit += "ExecStart=" + command + "\n";
  unit +=
      "Restart=always\n"
      "RestartSec=5\n"
      "\n";
  unit += fmt::format("User={}\nGroup={}\n", serviceUser, serviceGroup);
  unit +=
      "\n"
      "NoNewPrivileges=yes\n"
      "CapabilityBoundingSet=\n"
      "AmbientCapabilities=\n"
      "ProtectSystem=strict\n"
      "ProtectHome=yes\n";
  unit += fmt::format("ReadWritePaths={}\n", serviceLogDir);
  unit +=
      "PrivateTmp=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallErrorNumber=EPERM\n"
      "DevicePolicy=closed\n"
      "DeviceAllow=/dev/usb/lp0 rw\n"
      "DeviceAllow=/dev/usb/lp1 rw\n"
      "DeviceAllow=/dev/usb/lp2 rw\n"
      "DeviceAllow=/dev/usb/lp3 rw\n"
      // A path grant is resolved when the service starts, so a printer plugged in later would
      // be refused; the USB character-device class is granted whether a node exists or not.
      "DeviceAllow=char-usb rw\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return unit;
}

}  // namespace qpa::service
