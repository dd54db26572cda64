#include "printer/print_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/lp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/file_descriptor.h"
#include "base/path.h"
#include "base/quote.h"

namespace qpa::printer {

namespace {

// Opens `path` write-only as every job does: nothing is created, truncated or appended to, and
// the descriptor never leaks into a child process. Retries when a signal interrupts the open.
// The error names the file `name`.
base::Result<base::UniqueFd> openDevice(const std::string& path, const std::string& name) {
  // A path with a NUL byte cannot reach the kernel intact; refuse it rather than open a prefix.
  if (path.find('\0') != std::string::npos) return base::fail(base::sysError("open", name, EINVAL));
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC, 0);
    if (fd >= 0) return base::UniqueFd(fd);
    if (errno != EINTR) return base::fail(base::sysError("open", name, errno));
  }
}

// The port status byte of an open printer device; none when the device does not answer.
std::optional<PrinterStatus> portStatus(int fd) {
  int byte = 0;  // the driver fills an int
  if (::ioctl(fd, LPGETSTATUS, &byte) != 0) return std::nullopt;
  return statusFromPortByte(byte);
}

// What the printer took of a job that failed, for the reply: whether part of it may print. The
// last block handed over may have been in flight, taken in part or not at all, when the job
// stopped; closing the device discards whatever of it the printer had not taken.
std::string takenText(std::size_t taken, std::size_t handed, std::size_t size) {
  if (handed == 0) {
    return fmt::format("The printer took none of the job's {} bytes, so nothing of it was printed.",
                       size);
  }
  if (taken == handed) {
    return fmt::format(
        "The printer took {} of the job's {} bytes before it stopped, so part of the job may have "
        "printed.",
        taken, size);
  }
  return fmt::format(
      "The printer took between {} and {} of the job's {} bytes before it stopped, so part of the "
      "job may have printed.",
      taken, handed, size);
}

// Hands the buffer to the device and waits until the device has taken all of it, or fails when
// the printer stops taking data. The descriptor is made non-blocking, so a write hands over at
// most what the device can take now (the USB printer driver: one 8 KiB block, still in flight
// when the call returns) and poll tells when the device is ready for more; ready after the last
// write means the printer has taken the whole job. A job that waits is checked: paper out after
// `statusCheck` without progress, or no progress for `stall`, ends it.
// A printer that stopped taking data fails the job with an unavailable error that names the
// device itself; a failing write with an internal one.
base::Status writeJob(int fd, const std::string& path, std::string_view bytes,
                      const JobLimits& limits, PrinterStatus& lastStatus) {
  // The device was opened write-only and nothing else: the file status flags are this alone (the
  // access mode in them is not changed by F_SETFL).
  if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
    return base::fail(base::sysError("write", path, errno));
  using Clock = std::chrono::steady_clock;
  std::size_t handed = 0;  // given to the device; the last block may still be in flight
  std::size_t taken = 0;   // known to have left the device's driver
  Clock::time_point lastProgress = Clock::now();
  Clock::time_point nextCheck = lastProgress + limits.statusCheck;
  auto progress = [&](std::size_t now) {
    if (now <= taken) return;
    taken = now;
    lastProgress = Clock::now();
    nextCheck = lastProgress + limits.statusCheck;
  };
  for (;;) {
    if (handed < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + handed, bytes.size() - handed);
      if (n > 0) {
        // The driver accepts a new block only once the one before it is done.
        progress(handed);
        handed += static_cast<std::size_t>(n);
        continue;
      }
      // A device that accepts nothing without reporting an error would otherwise spin here.
      if (n == 0) return base::fail(base::Error("write " + path + ": device accepted no bytes"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::fail(base::sysError("write", path, errno));
    }
    const Clock::time_point now = Clock::now();
    if (now - lastProgress >= limits.stall) {
      const double seconds = std::chrono::duration<double>(limits.stall).count();
      std::string reading;
      if (lastStatus == PrinterStatus::offline) reading = " and reports that it is off-line";
      if (lastStatus == PrinterStatus::error) reading = " and reports an error";
      return base::fail(base::Error::system(
          fmt::format("printer {} took no data for {:g} s{}. Check that it is switched on and "
                      "on-line, with paper loaded, its cover closed and no paper jammed, then "
                      "print again. {}",
                      path, seconds, reading, takenText(taken, handed, bytes.size())),
          ETIMEDOUT, base::ErrorKind::unavailable));
    }
    const auto wake = std::min(nextCheck, lastProgress + limits.stall);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    pollfd ready{fd, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long>(wait.count(), 0)));
    if (polled < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("poll", path, errno));
    }
    if (polled == 0) {
      if (Clock::now() < nextCheck) continue;
      nextCheck = Clock::now() + limits.statusCheck;
      lastStatus = portStatus(fd).value_or(PrinterStatus::unknown);
      if (lastStatus == PrinterStatus::paperOut) {
        return base::fail(base::Error::system(
            fmt::format("printer {} is out of paper. Load paper, then print again. {}", path,
                        takenText(taken, handed, bytes.size())),
            ENOSPC, base::ErrorKind::unavailable));
      }
      continue;
    }
    if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // The device has gone or failed: a write asks the driver why (an empty one once everything
      // is handed over). A pipe answers an empty write without complaint, its reader gone
      // (POLLERR) being a broken pipe.
      const ssize_t n = ::write(fd, bytes.data() + handed, bytes.size() - handed);
      if (n > 0) {
        progress(handed);
        handed += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        return base::fail(base::sysError("write", path, errno));
      return base::fail(
          base::sysError("write", path, (ready.revents & POLLERR) != 0 ? EPIPE : EIO));
    }
    progress(handed);
    if (handed == bytes.size()) return {};
  }
}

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

// A small text file of the kernel's, without its trailing line end; none when it cannot be read.
std::optional<std::string> readAttribute(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(in), {});
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

PrinterIdentity parseDeviceId(std::string_view deviceId) {
  PrinterIdentity identity;
  while (!deviceId.empty()) {
    const std::size_t end = deviceId.find(';');
    std::string_view field = deviceId.substr(0, end);
    deviceId.remove_prefix(end == std::string_view::npos ? deviceId.size() : end + 1);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = upper(trimmed(field.substr(0, colon)));
    const std::string_view value = trimmed(field.substr(colon + 1));
    std::string* slot = nullptr;
    if (key == "MFG" || key == "MANUFACTURER") slot = &identity.manufacturer;
    if (key == "MDL" || key == "MODEL") slot = &identity.model;
    if (key == "CMD" || key == "COMMAND SET") slot = &identity.commandSet;
    if (key == "SN" || key == "SERN" || key == "SERIALNUMBER") slot = &identity.serial;
    // The first spelling a printer gives wins over a repeat under another name.
    if (slot != nullptr && slot->empty()) *slot = value;
  }
  return identity;
}

std::string printerLabel(const PrinterIdentity& identity, std::string_view path) {
  if (identity.model.empty()) return std::string(path);
  // Many printers repeat the maker in the model ("EPSON TM-T20III"); it is then not said twice.
  const bool named = identity.manufacturer.empty() ||
                     upper(identity.model).starts_with(upper(identity.manufacturer));
  if (named) return fmt::format("{} \u2014 {}", identity.model, path);
  return fmt::format("{} {} \u2014 {}", identity.manufacturer, identity.model, path);
}

PrinterStatus statusFromPortByte(int portStatus) {
  if ((portStatus & LP_PSELECD) == 0) return PrinterStatus::offline;
  if ((portStatus & LP_POUTPA) != 0) return PrinterStatus::paperOut;
  if ((portStatus & LP_PERRORP) == 0) return PrinterStatus::error;  // the error line is active low
  return PrinterStatus::ready;
}

std::string_view statusName(PrinterStatus status) {
  switch (status) {
    case PrinterStatus::ready:
      return "ready";
    case PrinterStatus::paperOut:
      return "paper-out";
    case PrinterStatus::offline:
      return "offline";
    case PrinterStatus::error:
      return "error";
    case PrinterStatus::unknown:
      break;
  }
  return "unknown";
}

std::string realDevicePath(const std::string& path) { return resolvedPath(path).value_or(path); }

PrinterAccess::PrinterAccess(std::string device, std::string usbDir, std::string classDir,
                             JobLimits limits)
    : device_(std::move(device)),
      usbDir_(std::move(usbDir)),
      classDir_(std::move(classDir)),
      limits_(limits) {}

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
  for (auto& name : names) name = base::joinPath(usbDir_, name);
  return names;
}

bool PrinterAccess::plainDeviceName(std::string_view path) const {
  const std::string cleaned = base::cleanPath(path);
  const std::string prefix = devicePrefix();
  if (!cleaned.starts_with(prefix)) return false;
  std::string_view rest = std::string_view(cleaned).substr(prefix.size());
  if (rest.empty()) return false;
  // Read as UTF-8, only "0" to "9" may follow. Any byte outside ASCII belongs to a character
  // that is not one of them (another script's digit) or to no character at all (invalid
  // UTF-8), so a byte test decides it.
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> PrinterAccess::usbPrinterNode(std::string_view path) const {
  if (!plainDeviceName(path)) return std::nullopt;
  // A path that cannot be resolved is refused, a NUL byte that clean-up removed included.
  std::optional<std::string> target = resolvedPath(std::string(path));
  if (!target || !plainDeviceName(*target)) return std::nullopt;
  return target;
}

base::Result<PrintDevice> PrinterAccess::resolvePrintDevice(std::string_view printer) const {
  if (!printer.empty() && (device_.empty() || printer != device_)) {
    if (std::optional<std::string> target = usbPrinterNode(printer)) {
      return PrintDevice{std::string(printer), std::move(*target)};
    }
    return base::fail(fmt::format("printer {} is not a USB printer on this computer. Only "
                                  "/dev/usb/lp* devices can be printed to.",
                                  base::quoteBounded(printer)),
                      base::ErrorKind::invalid);
  }
  std::string path;
  if (!device_.empty()) {
    // The operator's own device is trusted as given, wherever it lies.
    path = device_;
  } else {
    // The lowest entry is the default as it stands: it is not put through the digit or link test.
    std::vector<std::string> candidates = candidateDevices();
    if (candidates.empty()) {
      // Refused as the request's own fault, as every printer it cannot name is.
      return base::fail(
          "no printer device found under /dev/usb. Is the printer plugged in and powered on?",
          base::ErrorKind::invalid);
    }
    path = std::move(candidates.front());
  }
  std::string realPath = realDevicePath(path);
  return PrintDevice{std::move(path), std::move(realPath)};
}

base::Result<PrinterList> PrinterAccess::listPrinters() const {
  std::vector<std::string> paths = candidateDevices();
  if (paths.empty()) return PrinterList();
  auto states = std::make_shared<std::vector<PrinterState>>();
  states->reserve(paths.size());
  // Nothing is opened here: a device that cannot be written still counts as present and online.
  for (auto& path : paths) {
    PrinterIdentity identity = printerIdentity(path);
    std::string realPath = realDevicePath(path);
    states->push_back(
        PrinterState{std::move(path), true, std::move(identity), std::move(realPath)});
  }
  return PrinterList(std::move(states));
}

PrinterIdentity PrinterAccess::printerIdentity(const std::string& path) const {
  // The kernel names its description after the node the path leads to (lp0 for /dev/usb/lp0).
  const std::string real = realDevicePath(path);
  const std::string node = real.substr(real.rfind('/') + 1);
  if (node.empty() || node == "." || node == "..") return {};
  const std::string device = base::joinPath(base::joinPath(classDir_, node), "device");
  PrinterIdentity identity = parseDeviceId(readAttribute(device + "/ieee1284_id").value_or(""));
  if (!identity.serial.empty()) return identity;
  // The USB device the printer interface belongs to, one level up, holds the serial number.
  if (auto interface = resolvedPath(device)) {
    const std::string usbDevice = interface->substr(0, interface->rfind('/'));
    identity.serial = std::string(trimmed(readAttribute(usbDevice + "/serial").value_or("")));
  }
  return identity;
}

PrinterStatus PrinterAccess::readStatus(const std::string& path) const {
  // Only a device node can answer; opening a FIFO would end its reader's stream.
  struct stat info {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0 ||
      !S_ISCHR(info.st_mode)) {
    return PrinterStatus::unknown;
  }
  const base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return PrinterStatus::unknown;
  return portStatus(fd.get()).value_or(PrinterStatus::unknown);
}

base::Status PrinterAccess::sendToPrinter(const PrintDevice& device, std::string_view bytes,
                                          std::optional<PrinterStatus>* statusAfter) const {
  const std::string& path = device.path;
  // The real path is opened: the file the job was resolved to, and the one its queue stands
  // for, even if a link has been pointed elsewhere while the job waited.
  auto fd = openDevice(device.realPath, path);
  if (!fd) {
    std::string message = fmt::format(
        "open {}: {} (if permission denied, add your user to the lp group: sudo usermod -aG lp "
        "$USER, then log out and back in)",
        path, fd.error().message());
    return base::fail(base::Error(std::move(message), std::move(fd.error())));
  }
  PrinterStatus status = PrinterStatus::unknown;
  auto written = writeJob(fd->get(), path, bytes, limits_, status);
  if (!written) {
    // Read on the job's own descriptor, so the reading never competes with the job for the
    // device: the status shown next is what the printer reported as the job failed.
    if (statusAfter != nullptr) *statusAfter = portStatus(fd->get()).value_or(status);
    // A printer that stopped has its own message, which already names the device.
    if (written.error().kind() == base::ErrorKind::unavailable) {
      return base::fail(std::move(written.error()));
    }
    std::string message = fmt::format("write {}: {}", path, written.error().message());
    return base::fail(base::Error(std::move(message), std::move(written.error())));
  }
  // The close's result is of no use once the device has taken the whole job.
  return {};
}

base::Result<std::string> PrinterAccess::setupPrinter() const {
  std::vector<std::string> candidates = candidateDevices();
  if (candidates.empty()) {
    return base::fail(
        "no /dev/usb/lp* device present. Plug in and power on the printer, then check that the "
        "usblp module is loaded (lsmod | grep usblp)");
  }
  // Only the first device is examined, as it stands, and -device plays no part.
  const std::string& path = candidates.front();
  auto fd = openDevice(path, path);
  if (!fd) {
    return base::fail(fmt::format(
        "{} exists but is not writable: {}. Add your user to the lp group: sudo usermod -aG lp "
        "$USER, then log out and back in",
        path, fd.error().message()));
  }
  // Closed at once, with nothing written.
  return fmt::format("ready: {} is present and writable, nothing to set up", path);
}

}  // namespace qpa::printer
