// Printer access on Linux: finding the USB line-printer device files under /dev/usb, who each
// printer is and whether it can print, resolving the device file a print request names, writing a
// job's raw bytes to it within a deadline, and the set-up check.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qpa::printer {

// Who a printer says it is, from its IEEE 1284 device ID and its USB serial number. Each field is
// empty when the printer does not report it.
struct PrinterIdentity {
  std::string manufacturer;
  std::string model;
  std::string commandSet;
  std::string serial;
};

// The fields of an IEEE 1284 device ID ("MFG:EPSON;MDL:TM-T20III;CMD:ESC/POS;"), whatever spelling
// of the keys the printer uses (MFG or MANUFACTURER, MDL or MODEL, CMD or COMMAND SET, SN, SERN or
// SERIALNUMBER). Keys compare without regard to case; values are trimmed of blanks.
PrinterIdentity parseDeviceId(std::string_view deviceId);

// What people call the printer: its model and its path ("EPSON TM-T20III — /dev/usb/lp0"), the
// path alone when the model is unknown.
std::string printerLabel(const PrinterIdentity& identity, std::string_view path);

// Whether a printer can print, as its port status byte says.
enum class PrinterStatus { unknown, ready, paperOut, offline, error };

// The printer-class port status byte read as the USB printer driver reads it: not selected
// (off-line) before paper empty before error; "unknown" is never the result.
PrinterStatus statusFromPortByte(int portStatus);

// "ready", "paper-out", "offline", "error" or "unknown".
std::string_view statusName(PrinterStatus status);

// One printer as discovery reports it; in JSON {"name": ..., "online": ...} in that order. The
// identity is reported apart, by the printer details.
struct PrinterState {
  std::string name;  // the device path exactly as discovery lists it
  bool online = false;
  PrinterIdentity identity{};
  // The device file with every link resolved, found with the list: the key of its device's
  // queue and status, so that a request never resolves a path to look them up.
  std::string realPath{};
};

// A discovery result. Lists are never changed once built; null means no printers at all.
using PrinterList = std::shared_ptr<const std::vector<PrinterState>>;

// The file `path` names with every link resolved, or `path` as it stands when it cannot be
// resolved (it may not exist yet).
std::string realDevicePath(const std::string& path);

// The device file a job goes to, resolved once when the job arrives and passed along with it.
struct PrintDevice {
  std::string path;      // as the request (or the default) names it; every message uses it
  std::string realPath;  // every link resolved (the path as it stands when it cannot be): the
                         // file written, and the key of its queue and its budget, so the jobs
                         // for one device file are kept together however they name it
};

// How long a job may wait on a printer that takes nothing.
struct JobLimits {
  // A printer that has taken none of the job's bytes for this long fails the job. Receipt and
  // label printers take data within milliseconds and pause at most a second or two (a cut, a
  // feed); a laser printer woken from sleep may hold data back for 10 to 15 s while its fuser
  // warms up. 20 s spares all of these, and a job queued behind one that failed this way still
  // gets its own reply within the server's 60 s write limit.
  std::chrono::milliseconds stall{20000};
  // After this long without progress the printer's status is read: paper out fails the job at
  // once (the kernel driver's own abort check uses the same 1.5 s).
  std::chrono::milliseconds statusCheck{1500};
};

// Every operation reads only the settings fixed at construction, so any thread may call any of
// them at any time.
class PrinterAccess {
 public:
  // `device` is the operator's -device setting (empty when not given); `usbDir` is where the
  // driver puts its nodes; `classDir` is where the kernel describes them (lpN/device/ieee1284_id).
  // Messages always name "/dev/usb", whatever `usbDir` is.
  explicit PrinterAccess(std::string device = {}, std::string usbDir = "/dev/usb",
                         std::string classDir = "/sys/class/usbmisc", JobLimits limits = {});

  // usbDir followed by "/lp": the form every accepted device path starts with.
  std::string devicePrefix() const;

  // Every entry of usbDir whose name starts with "lp", whatever its kind, in byte order, joined
  // to the directory. A missing or unreadable directory gives an empty list.
  std::vector<std::string> candidateDevices() const;

  // Whether `path`, after lexical clean-up, is the prefix followed by one or more ASCII digits.
  bool plainDeviceName(std::string_view path) const;

  // The device file a request's printer names, or the user-facing reason it cannot be printed
  // to (an invalid request). This is the one check of a job's print target (validatePrintTarget):
  // a job is resolved once, and everything after uses the device it gives. An empty printer means
  // the default device: the -device setting, trusted as given wherever it lies, or else the lowest
  // candidate as it stands. Any other printer must be a plain device name that exists and whose
  // final target, after every symbolic link is resolved, is a plain device name too; the -device
  // setting named exactly is trusted as well.
  base::Result<PrintDevice> resolvePrintDevice(std::string_view printer) const;

  // The real path of `path` when it is a USB printer node: a plain device name that exists and,
  // with every symbolic link resolved, still is one. None otherwise.
  std::optional<std::string> usbPrinterNode(std::string_view path) const;

  // Discovery: every candidate device, each reported online, with the identity the kernel keeps
  // for it (read without opening the device). Never fails.
  base::Result<PrinterList> listPrinters() const;

  // The identity of the printer behind `path`, from the kernel's description of its device.
  PrinterIdentity printerIdentity(const std::string& path) const;

  // Opens the device at `path` without waiting and reads its port status. A file that is not a
  // character device, a device that cannot be opened (busy with another program, gone) or does
  // not answer the request reads as unknown.
  PrinterStatus readStatus(const std::string& path) const;

  // Writes `bytes` unchanged to the device's real path and returns once the device has taken
  // all of them; messages name the device by its path. A printer that reports paper out while
  // it takes nothing fails the job within seconds, and one that takes nothing for the stall
  // limit fails it too; either way the device is closed at once, so nothing more of the job
  // reaches it, and the message says how much it took. Those two failures carry ENOSPC and
  // ETIMEDOUT and count as unavailable: the printer may print once someone sees to it. Every
  // other failure is internal. `statusAfter`, when given, receives the status read on the job's
  // own descriptor when a job fails once the device is open; it is left alone otherwise (a job
  // that printed is not held up by a reading).
  base::Status sendToPrinter(const PrintDevice& device, std::string_view bytes,
                             std::optional<PrinterStatus>* statusAfter = nullptr) const;

  // Whether the first candidate device can be opened for writing; nothing is written. Opening
  // may block (a FIFO without a reader, a stuck device).
  base::Result<std::string> setupPrinter() const;

 private:
  std::string device_;
  std::string usbDir_;
  std::string classDir_;
  JobLimits limits_;
};

}  // namespace qpa::printer
