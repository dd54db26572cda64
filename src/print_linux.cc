#include "print_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "path.h"
#include "quote.h"

namespace {

// Opens `path` write-only as every job does: nothing is created, truncated or appended to, and
// the descriptor never leaks into a child process. Retries when a signal interrupts the open.
Result<int> openDevice(const std::string& path) {
  // A path with a NUL byte cannot reach the kernel intact; refuse it rather than open a prefix.
  if (path.find('\0') != std::string::npos) return fail(sysError("open", path, EINVAL));
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC, 0);
    if (fd >= 0) return fd;
    if (errno != EINTR) return fail(sysError("open", path, errno));
  }
}

// Hands the whole buffer to the device: continues after partial writes and retries after
// interrupted ones, so it returns only when every byte is accepted or the device fails.
Status writeAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    // A device that accepts nothing without reporting an error would otherwise spin here.
    if (n == 0) return fail(Error("write " + path + ": device accepted no bytes"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Closes on scope exit; the result of close is of no use once the job has been written or failed.
class DeviceFile {
 public:
  explicit DeviceFile(int fd) : fd_(fd) {}
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;
  ~DeviceFile() { (void)::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The file `path` names with every link resolved; none when it does not exist, a component
// cannot be examined, the links loop, or the path holds a NUL byte (it names no file).
std::optional<std::string> resolvedPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string real(resolved);
  ::free(resolved);
  return real;
}

}  // namespace

std::string realDevicePath(const std::string& path) { return resolvedPath(path).value_or(path); }

PrinterAccess::PrinterAccess(std::string device, std::string usbDir)
    : device_(std::move(device)), usbDir_(std::move(usbDir)) {}

std::string PrinterAccess::devicePrefix() const { return usbDir_ + "/lp"; }

std::vector<std::string> PrinterAccess::candidateDevices() const {
  std::vector<std::string> names;
  DIR* dir = ::opendir(usbDir_.c_str());
  if (dir == nullptr) return names;
  // Entries are matched by name only: nodes, links, plain files and directories all count.
  // A read error just ends the listing early.
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.starts_with("lp")) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());  // byte order: lp10 comes before lp2
  for (auto& name : names) name = joinPath(usbDir_, name);
  return names;
}

bool PrinterAccess::plainDeviceName(std::string_view path) const {
  const std::string cleaned = cleanPath(path);
  const std::string prefix = devicePrefix();
  if (!cleaned.starts_with(prefix)) return false;
  std::string_view rest = std::string_view(cleaned).substr(prefix.size());
  if (rest.empty()) return false;
  // Read as UTF-8, only "0" to "9" may follow. Any byte outside ASCII belongs to a character
  // that is not one of them (another script's digit) or to no character at all (invalid
  // UTF-8), so a byte test decides it.
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> PrinterAccess::usbPrinterTarget(std::string_view path) const {
  if (!plainDeviceName(path)) return std::nullopt;
  // A path that cannot be resolved is refused, a NUL byte that clean-up removed included.
  std::optional<std::string> target = resolvedPath(std::string(path));
  if (!target || !plainDeviceName(*target)) return std::nullopt;
  return target;
}

bool PrinterAccess::usbPrinterNode(std::string_view path) const {
  return usbPrinterTarget(path).has_value();
}

Result<PrinterAccess::ResolvedDevice> PrinterAccess::resolveDeviceFile(
    std::string_view printer) const {
  if (!printer.empty() && (device_.empty() || printer != device_)) {
    if (auto target = usbPrinterTarget(printer)) {
      return ResolvedDevice{std::string(printer), std::move(*target)};
    }
    return fail(fmt::format(
        "printer {} is not a USB printer on this computer. Only /dev/usb/lp* devices can be "
        "printed to.",
        quoteBounded(printer)));
  }
  std::string path;
  if (!device_.empty()) {
    // The operator's own device is trusted as given, wherever it lies.
    path = device_;
  } else {
    // The lowest entry is the default as it stands: it is not put through the digit or link test.
    std::vector<std::string> candidates = candidateDevices();
    if (candidates.empty()) {
      return fail(
          "no printer device found under /dev/usb. Is the printer plugged in and powered on?");
    }
    path = std::move(candidates.front());
  }
  std::string realPath = realDevicePath(path);
  return ResolvedDevice{std::move(path), std::move(realPath)};
}

Result<std::string> PrinterAccess::resolvePrintDevice(std::string_view printer) const {
  auto device = resolveDeviceFile(printer);
  if (!device) return fail(std::move(device.error()));
  return std::move(device->path);
}

Status PrinterAccess::validatePrintTarget(std::string_view printer) const {
  auto device = resolvePrintDevice(printer);
  if (!device) return fail(std::move(device.error()));
  return {};
}

Result<PrinterList> PrinterAccess::listPrinters() const {
  std::vector<std::string> paths = candidateDevices();
  if (paths.empty()) return PrinterList();
  auto states = std::make_shared<std::vector<printerState>>();
  states->reserve(paths.size());
  // Nothing is opened here: a device that cannot be written still counts as present and online.
  for (auto& path : paths) states->push_back(printerState{std::move(path), true});
  return PrinterList(std::move(states));
}

Status PrinterAccess::sendToPrinter(std::string_view printer, std::string_view bytes) const {
  // Resolved again here: the file opened is the one the printer names at this moment.
  auto device = resolvePrintDevice(printer);
  if (!device) return fail(std::move(device.error()));
  const std::string& path = *device;

  auto fd = openDevice(path);
  if (!fd) {
    std::string message = fmt::format(
        "open {}: {} (if permission denied, add your user to the lp group: sudo usermod -aG lp "
        "$USER, then log out and back in)",
        path, fd.error().message());
    return fail(Error(std::move(message), std::move(fd.error())));
  }
  DeviceFile file(*fd);
  auto written = writeAll(file.fd(), path, bytes);
  if (!written) {
    std::string message = fmt::format("write {}: {}", path, written.error().message());
    return fail(Error(std::move(message), std::move(written.error())));
  }
  return {};
}

Result<std::string> PrinterAccess::setupPrinter() const {
  std::vector<std::string> candidates = candidateDevices();
  if (candidates.empty()) {
    return fail(
        "no /dev/usb/lp* device present. Plug in and power on the printer, then check that the "
        "usblp module is loaded (lsmod | grep usblp)");
  }
  // Only the first device is examined, as it stands, and -device plays no part.
  const std::string& path = candidates.front();
  auto fd = openDevice(path);
  if (!fd) {
    return fail(fmt::format(
        "{} exists but is not writable: {}. Add your user to the lp group: sudo usermod -aG lp "
        "$USER, then log out and back in",
        path, fd.error().message()));
  }
  DeviceFile file(*fd);  // closed at once, with nothing written
  return fmt::format("ready: {} is present and writable, nothing to set up", path);
}
