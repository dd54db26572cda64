// Printer access on Linux: finding the USB line-printer device files under /dev/usb, deciding
// which path a print request may open, writing a job's raw bytes to it, and the set-up check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// One printer as discovery reports it; in JSON {"name": ..., "online": ...} in that order.
struct printerState {
  std::string Name;  // the device path exactly as discovery lists it
  bool Online = false;
};

// A discovery result. Lists are never changed once built; null means no printers at all.
using PrinterList = std::shared_ptr<const std::vector<printerState>>;

// The file `path` names with every link resolved, or `path` as it stands when it cannot be
// resolved (it may not exist yet).
std::string realDevicePath(const std::string& path);

// Every operation reads only the two settings fixed at construction, so any thread may call any
// of them at any time.
class PrinterAccess {
 public:
  // `device` is the operator's -device setting (empty when not given); `usbDir` is where the
  // driver puts its nodes. Messages always name "/dev/usb", whatever `usbDir` is.
  explicit PrinterAccess(std::string device = {}, std::string usbDir = "/dev/usb");

  // usbDir followed by "/lp": the form every accepted device path starts with.
  std::string devicePrefix() const;

  // Every entry of usbDir whose name starts with "lp", whatever its kind, in byte order, joined
  // to the directory. A missing or unreadable directory gives an empty list.
  std::vector<std::string> candidateDevices() const;

  // Whether `path`, after lexical clean-up, is the prefix followed by one or more ASCII digits.
  bool plainDeviceName(std::string_view path) const;

  // Whether `path` is a plain device name that exists and whose final target, after every
  // symbolic link is resolved, is a plain device name too.
  bool usbPrinterNode(std::string_view path) const;

  // The device file a request's printer names (an empty printer means the default device),
  // returned exactly as written, or the user-facing reason it cannot be printed to.
  Result<std::string> resolvePrintDevice(std::string_view printer) const;

  // What resolvePrintDevice gives, with the file's real path beside it (every link resolved;
  // the path as it stands when it cannot be resolved): the key that keeps the jobs for one
  // device file in order, however they name it.
  struct ResolvedDevice {
    std::string path;
    std::string realPath;
  };
  Result<ResolvedDevice> resolveDeviceFile(std::string_view printer) const;

  // The refusal of resolvePrintDevice, if any, with the path dropped.
  Status validatePrintTarget(std::string_view printer) const;

  // Discovery: every candidate device, each reported online. Never fails.
  Result<PrinterList> listPrinters() const;

  // Writes `bytes` unchanged to the printer's device in one complete write. Blocks for as long
  // as the device takes: there is no time limit.
  Status sendToPrinter(std::string_view printer, std::string_view bytes) const;

  // Whether the first candidate device can be opened for writing; nothing is written. Opening
  // may block (a FIFO without a reader, a stuck device).
  Result<std::string> setupPrinter() const;

 private:
  // The real path of `path` when it is a USB printer node as usbPrinterNode decides.
  std::optional<std::string> usbPrinterTarget(std::string_view path) const;

  std::string device_;
  std::string usbDir_;
};
