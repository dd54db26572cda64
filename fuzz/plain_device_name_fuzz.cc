// Which printer paths a request may name: whatever it accepts stays inside /dev/usb as lp and
// digits after clean-up, and resolution accepts nothing the name test refused.
#include <cstdint>
#include <string>

#include "base/path.h"
#include "fuzz_check.h"
#include "printer/print_linux.h"

using namespace qpa;
using namespace qpa::base;
using namespace qpa::printer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const PrinterAccess access;
  bool plain = access.plainDeviceName(text);
  if (plain) {
    std::string cleaned = cleanPath(text);
    FUZZ_CHECK(cleaned.starts_with("/dev/usb/lp") && cleaned.size() > 11);
    FUZZ_CHECK(cleaned.find_first_not_of("0123456789", 11) == std::string::npos);
  }
  auto device = access.resolvePrintDevice(text);
  if (!text.empty() && device) {
    FUZZ_CHECK(device->path == text && plain && access.plainDeviceName(device->realPath));
  }
  if (!device) {
    // The refusal names the printer quoted: no raw line break or NUL reaches the message.
    for (char c : device.error().message()) FUZZ_CHECK(c != '\n' && c != '\r' && c != '\0');
  }
  return 0;
}
