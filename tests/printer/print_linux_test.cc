#include "printer/print_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "device_dir.h"

using namespace qpa;
using namespace qpa::base;
using namespace qpa::printer;

using namespace std::chrono_literals;

namespace {

const std::string openHint =
    " (if permission denied, add your user to the lp group: sudo usermod -aG lp $USER, then log "
    "out and back in)";
const std::string setupHint =
    ". Add your user to the lp group: sudo usermod -aG lp $USER, then log out and back in";
const std::string noDeviceFound =
    "no printer device found under /dev/usb. Is the printer plugged in and powered on?";
const std::string noDevicePresent =
    "no /dev/usb/lp* device present. Plug in and power on the printer, then check that the usblp "
    "module is loaded (lsmod | grep usblp)";

std::string notUsbPrinter(const std::string& quoted) {
  return "printer " + quoted +
         " is not a USB printer on this computer. Only /dev/usb/lp* devices can be printed to.";
}

// Runs `fn` with the file-system rights of the unprivileged user "nobody", on a thread of its
// own so the rest of the test process keeps root's rights. Empty when the identity cannot be
// changed (the test then runs without privileges already).
template <class F>
std::optional<decltype(std::declval<F>()())> asNobody(F fn) {
  std::optional<decltype(fn())> result;
  std::thread([&] {
    // The kernel drops root's file-access overrides for a thread whose fs uid is not 0.
    ::setfsgid(65534);
    ::setfsuid(65534);
    if (static_cast<int>(::setfsuid(-1)) != 65534) return;
    result.emplace(fn());
    ::setfsuid(0);
    ::setfsgid(0);
  }).join();
  return result;
}

// A job's failures after resolution: the open and write texts name the path twice.
class SendToPrinterTest : public ::testing::Test {
 protected:
  // A write to a pipe whose reader is gone must fail with EPIPE rather than end the process.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Resolves `printer` as a request's printer is resolved, then writes the job to that device.
  static Status send(const PrinterAccess& printers, std::string_view printer,
                     std::string_view bytes, std::optional<PrinterStatus>* after = nullptr) {
    auto device = printers.resolvePrintDevice(printer);
    if (!device) return fail(std::move(device.error()));
    return printers.sendToPrinter(*device, bytes, after);
  }

  DeviceDir dir;
};

}  // namespace

TEST(PlainDeviceNameTest, AcceptsPrefixAndAsciiDigitsAfterCleanUp) {
  const PrinterAccess printers;  // lexical only: /dev is never looked at
  struct Case {
    std::string path;
    bool plain;
  };
  const Case cases[] = {
      {"/dev/usb/lp0", true},
      {"/dev/usb/lp10", true},
      {"/dev/usb/lp00", true},
      {"/dev/usb//lp0", true},
      {"/dev/usb/./lp0", true},
      {"/dev/usb/../usb/lp3", true},
      {"/dev/usb/lp1/", true},
      {"/dev/usb/lp", false},
      {"/dev/usb/lp0a", false},
      {"/dev/usb/lpA", false},
      {"/dev/usb/lp0/..", false},
      {"/dev/usb/lp0/1", false},
      {"/dev/usb/lp-1", false},
      {"/dev/usb/lp 1", false},
      {"dev/usb/lp0", false},
      {"lp0", false},
      {"", false},
      {"/dev/usb/LP0", false},
      {"/dev/usb/lp\xd9\xa3", false},      // ARABIC-INDIC DIGIT THREE
      {"/dev/usb/lp\xef\xbc\x90", false},  // FULLWIDTH DIGIT ZERO
      {"/dev/usb/lp0\xff", false},         // not UTF-8
      {std::string("/dev/usb/lp0\0", 13), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(printers.plainDeviceName(c.path), c.plain);
  }
}

TEST(ResolvePrintDeviceTest, NamedPrinterMustBeUsbNodeAfterResolvingLinks) {
  DeviceDir dir;
  dir.makeDir("usb");
  dir.makeDir("elsewhere");
  dir.writeFile("usb/lp0");
  dir.writeFile("usb/lpx");
  dir.writeFile("elsewhere/file");
  dir.link("usb/lp1", dir.path("usb/lp0"));         // in: absolute link to a device
  dir.link("usb/lp3", "lp0");                       // in: relative link to a device
  dir.link("usb/lp5", dir.path("elsewhere/file"));  // out of the device directory
  dir.link("usb/lp6", "lpx");                       // in the directory, but not digits
  dir.link("usb/lp8", "lp8");                       // a loop
  dir.link("usb/lp9", "lp7");                       // dangling
  dir.link("elsewhere/lp0", dir.path("usb/lp0"));   // a link from outside pointing in
  const PrinterAccess printers("", dir.path("usb"));

  const std::string usb = dir.path("usb");
  const std::vector<std::string> accepted = {
      usb + "/lp0", usb + "//lp0", usb + "/./lp0",
      usb + "/lp1", usb + "/lp3",  dir.root() + "/elsewhere/../usb/lp0",
  };
  for (const std::string& printer : accepted) {
    SCOPED_TRACE(printer);
    auto device = printers.resolvePrintDevice(printer);
    ASSERT_TRUE(device.has_value()) << device.error().message();
    EXPECT_EQ(device->path, printer);  // as written: neither cleaned nor the link target
    // Every spelling and link of the one device has one real path, the key of its queue.
    EXPECT_EQ(device->realPath, usb + "/lp0");
  }

  const std::vector<std::string> refused = {
      usb + "/lp",
      usb + "/lp0a",
      usb + "/lpA",
      usb + "/lp0/..",
      usb + "/lpx",
      usb + "/lp5",
      usb + "/lp6",
      usb + "/lp7",
      usb + "/lp8",
      usb + "/lp9",
      usb.substr(1) + "/lp0",
      "lp0",
      dir.path("elsewhere/lp0"),
      usb + std::string("/lp0/\0/..", 9),  // the NUL element is cleaned away
  };
  for (const std::string& printer : refused) {
    SCOPED_TRACE(printer);
    auto device = printers.resolvePrintDevice(printer);
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().message(), notUsbPrinter(quoteBounded(printer)));
    EXPECT_EQ(device.error().kind(), ErrorKind::invalid);  // the request's own fault: a 400
  }
  EXPECT_EQ(printers.resolvePrintDevice(usb + "/lp7").error().message(),
            notUsbPrinter("\"" + usb + "/lp7\""));
}

TEST(ResolvePrintDeviceTest, RefusalQuotesThePrinterWithEscapes) {
  const PrinterAccess printers("", "/nonexistent-qpa-usb");
  struct Case {
    std::string printer;
    std::string quoted;
  };
  const Case cases[] = {
      {"lp0", R"("lp0")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\n\t\r", R"("x\n\t\r")"},
      {std::string("\0\x01", 2), R"("\x00\x01")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9 \xd9\xa3", "\"caf\xc3\xa9 \xd9\xa3\""},  // printable non-ASCII stays
      {"a\xe2\x80\xa8z", R"("a\u2028z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    auto device = printers.resolvePrintDevice(c.printer);
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().message(), notUsbPrinter(c.quoted));
    EXPECT_EQ(device.error().cause(), nullptr);
  }
}

TEST(ResolvePrintDeviceTest, EmptyPrinterTakesLowestEntryOrConfiguredDevice) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // plain files in the device directory
    bool dirExists;
    std::string device;  // relative to the scratch root; empty when not set
    std::string want;    // relative to the scratch root, or the error
    bool ok;
  };
  const Case cases[] = {
      {"byte order", {"lp2", "lp10"}, true, "", "usb/lp10", true},
      {"lpx is a default", {"lpx"}, true, "", "usb/lpx", true},
      {"configured device untested", {"lp0"}, true, "elsewhere/missing", "elsewhere/missing", true},
      {"empty directory", {}, true, "", noDeviceFound, false},
      {"no directory", {}, false, "", noDeviceFound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceDir dir;
    if (c.dirExists) dir.makeDir("usb");
    for (const auto& entry : c.entries) dir.writeFile("usb/" + entry);
    const PrinterAccess printers(c.device.empty() ? "" : dir.path(c.device), dir.path("usb"));
    auto device = printers.resolvePrintDevice("");
    ASSERT_EQ(device.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(device->path, dir.path(c.want));
    } else {
      EXPECT_EQ(device.error().message(), c.want);
      // Answered as a refused printer is, with a 400.
      EXPECT_EQ(device.error().kind(), ErrorKind::invalid);
    }
  }
}

TEST(ResolvePrintDeviceTest, ConfiguredDeviceIsTrustedOnlyWhenNamedExactly) {
  DeviceDir dir;
  dir.makeDir("usb");
  dir.writeFile("usb/lp0");
  const std::string device = dir.path("elsewhere/printer");  // does not exist
  const PrinterAccess printers(device, dir.path("usb"));

  EXPECT_EQ(printers.resolvePrintDevice(device).value().path, device);
  EXPECT_EQ(printers.resolvePrintDevice("").value().path, device);
  // Other printers still go through the USB test: it does not restrict them.
  EXPECT_EQ(printers.resolvePrintDevice(dir.path("usb/lp0")).value().path, dir.path("usb/lp0"));
  EXPECT_EQ(printers.resolvePrintDevice(device + "/").error().message(),
            notUsbPrinter("\"" + device + "/\""));
  // Named explicitly, an lpx entry is refused even though it may be the default.
  dir.writeFile("usb/lpx");
  EXPECT_FALSE(printers.resolvePrintDevice(dir.path("usb/lpx")).has_value());
}

TEST(ResolvePrintDeviceTest, DefaultAndConfiguredDevicesGetTheirRealPathWhereTheyHaveOne) {
  DeviceDir dir;
  dir.makeDir("usb");
  dir.makeDir("elsewhere");
  dir.writeFile("elsewhere/printer");
  dir.link("usb/lp0", dir.path("elsewhere/printer"));  // the default, not link-tested
  struct Case {
    const char* name;
    std::string device;  // the configured device; empty when not set
    std::string path;
    std::string realPath;
  };
  const Case cases[] = {
      {"default through a link", "", dir.path("usb/lp0"), dir.path("elsewhere/printer")},
      {"configured through a link", dir.path("usb/lp0"), dir.path("usb/lp0"),
       dir.path("elsewhere/printer")},
      {"configured, missing", dir.path("elsewhere/gone"), dir.path("elsewhere/gone"),
       dir.path("elsewhere/gone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrinterAccess printers(c.device, dir.path("usb"));
    auto file = printers.resolvePrintDevice(c.device);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->path, c.path);
    EXPECT_EQ(file->realPath, c.realPath);
  }
}

TEST(CandidateDevicesTest, ListsEveryLpEntryInByteOrder) {
  DeviceDir dir;
  dir.makeDir("usb");
  for (const char* name : {"lp2", "lp10", "lp0", "lp1", "foo", ".lp9", "LP3", "l"}) {
    dir.writeFile(std::string("usb/") + name);
  }
  dir.makeDir("usb/lpx");              // a directory counts too
  dir.link("usb/lpdangling", "gone");  // and a dangling link
  const PrinterAccess printers("", dir.path("usb"));

  const std::string usb = dir.path("usb");
  const std::vector<std::string> want = {usb + "/lp0", usb + "/lp1",        usb + "/lp10",
                                         usb + "/lp2", usb + "/lpdangling", usb + "/lpx"};
  EXPECT_EQ(printers.candidateDevices(), want);

  auto listed = printers.listPrinters();
  ASSERT_TRUE(listed.has_value());
  ASSERT_NE(*listed, nullptr);
  ASSERT_EQ((*listed)->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((**listed)[i].name, want[i]);
    EXPECT_TRUE((**listed)[i].online);
  }
}

TEST(CandidateDevicesTest, MissingOrNonDirectoryGivesNothing) {
  DeviceDir dir;
  dir.makeDir("empty");
  dir.writeFile("plain", "lp0");
  for (const char* usbDir : {"missing", "plain", "empty"}) {
    SCOPED_TRACE(usbDir);
    const PrinterAccess printers("", dir.path(usbDir));
    EXPECT_TRUE(printers.candidateDevices().empty());
    auto listed = printers.listPrinters();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, nullptr);  // a null list, not an empty one
  }
}

TEST_F(SendToPrinterTest, WritesBytesUnchangedWithoutTruncatingOrAppending) {
  dir.makeDir("usb");
  dir.writeFile("usb/lp0", "0123456789");
  const PrinterAccess printers("", dir.path("usb"));
  const std::string job("AB\r\n\0Z", 6);
  ASSERT_TRUE(send(printers, dir.path("usb/lp0"), job).has_value());
  // Written from the start over what was there, nothing cut off, nothing added.
  EXPECT_EQ(dir.readFile("usb/lp0"), std::string("AB\r\n\0Z6789", 10));
}

TEST_F(SendToPrinterTest, LargeJobToSlowReaderArrivesWhole) {
  dir.makeDir("usb");
  dir.makeFifo("usb/lp0");
  const PrinterAccess printers("", dir.path("usb"));
  std::string job(1 << 20, '\0');
  for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 7 + i / 4096);

  // The pipe holds far less than the job, so the write goes through in many partial steps.
  std::string received;
  std::thread reader([&] {
    int fd = ::open(dir.path("usb/lp0").c_str(), O_RDONLY);
    char chunk[1000];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) received.append(chunk, n);
    ::close(fd);
  });
  auto sent = send(printers, "", job);
  reader.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(received.size(), job.size());
  EXPECT_TRUE(received == job);
}

TEST_F(SendToPrinterTest, OpenFailureNamesThePathTwiceAndAddsTheHint) {
  dir.makeDir("usb/lp0");  // a directory cannot be opened for writing
  const std::string missing = dir.path("gone/lp0");
  struct Case {
    std::string device;
    std::string reason;
    int err;
  };
  const Case cases[] = {
      {dir.path("usb/lp0"), "is a directory", EISDIR},
      {missing, "no such file or directory", ENOENT},  // vanished since it was configured
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const PrinterAccess printers(c.device, dir.path("usb"));
    auto sent = send(printers, c.device, "job");
    ASSERT_FALSE(sent.has_value());
    const std::string cause = "open " + c.device + ": " + c.reason;
    EXPECT_EQ(sent.error().message(), "open " + c.device + ": " + cause + openHint);
    ASSERT_NE(sent.error().cause(), nullptr);
    EXPECT_EQ(sent.error().cause()->message(), cause);
    EXPECT_EQ(sent.error().sysErrno(), c.err);
    EXPECT_EQ(sent.error().kind(), ErrorKind::internal);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));  // nothing is ever created
}

TEST_F(SendToPrinterTest, PermissionDeniedGivesTheOpenMessage) {
  dir.makeDir("usb");
  dir.writeFile("usb/lp0", "", 0600);  // root's own, closed to others
  const PrinterAccess printers("", dir.path("usb"));
  const std::string lp0 = dir.path("usb/lp0");
  auto sent = asNobody([&] { return send(printers, lp0, "job"); });
  if (!sent) GTEST_SKIP() << "cannot act as an unprivileged user here";
  ASSERT_FALSE(sent->has_value());
  EXPECT_EQ(sent->error().message(),
            "open " + lp0 + ": open " + lp0 + ": permission denied" + openHint);
}

TEST_F(SendToPrinterTest, ReaderGoneIsAWriteErrorNotTheEndOfTheProcess) {
  dir.makeDir("usb");
  dir.makeFifo("usb/lp0");
  const std::string lp0 = dir.path("usb/lp0");
  const PrinterAccess printers("", dir.path("usb"));
  int reader = ::open(lp0.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Status sent;
  // More than the pipe holds: the write blocks until the reader goes.
  std::thread job([&] { sent = send(printers, lp0, std::string(1 << 20, 'x')); });
  pollfd ready{reader, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);  // the job has opened and started writing
  ::close(reader);
  job.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "write " + lp0 + ": write " + lp0 + ": broken pipe");
  EXPECT_EQ(sent.error().sysErrno(), EPIPE);
  EXPECT_EQ(sent.error().kind(), ErrorKind::internal);  // a fault, not a printer to see to
}

TEST_F(SendToPrinterTest, RefusedPrinterFailsWithTheResolutionMessage) {
  const PrinterAccess printers("", dir.path("usb"));
  EXPECT_EQ(send(printers, "", "job").error().message(), noDeviceFound);
  EXPECT_EQ(send(printers, "/tmp/x", "job").error().message(), notUsbPrinter("\"/tmp/x\""));
}

// A job is resolved once, when it arrives: what it writes to is the file its printer led to
// then, even if the link has been pointed elsewhere while it waited, and its messages still
// name the printer as the request did.
TEST_F(SendToPrinterTest, JobGoesToTheFileItWasResolvedTo) {
  dir.makeDir("usb");
  dir.writeFile("usb/lp0", "");
  dir.writeFile("usb/lp2", "");
  dir.link("usb/lp1", "lp0");
  const PrinterAccess printers("", dir.path("usb"));
  auto device = printers.resolvePrintDevice(dir.path("usb/lp1"));
  ASSERT_TRUE(device.has_value()) << device.error().message();
  std::filesystem::remove(dir.path("usb/lp1"));
  dir.link("usb/lp1", "lp2");
  ASSERT_TRUE(printers.sendToPrinter(*device, "job").has_value());
  EXPECT_EQ(dir.readFile("usb/lp0"), "job");
  EXPECT_EQ(dir.readFile("usb/lp2"), "");

  // The file gone since: the open names the printer as written.
  std::filesystem::remove(dir.path("usb/lp0"));
  auto sent = printers.sendToPrinter(*device, "job");
  ASSERT_FALSE(sent.has_value());
  const std::string lp1 = dir.path("usb/lp1");
  EXPECT_EQ(sent.error().message(),
            "open " + lp1 + ": open " + lp1 + ": no such file or directory" + openHint);
}

TEST(SetupPrinterTest, ExaminesOnlyTheFirstDevice) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // writable plain files
    std::vector<std::string> dirs;   // entries that cannot be opened for writing
    bool dirExists;
    std::string want;  // "%s" stands for the scratch device directory
    bool ok;
  };
  const Case cases[] = {
      {"no directory", {}, {}, false, noDevicePresent, false},
      {"empty directory", {}, {}, true, noDevicePresent, false},
      {"first writable",
       {"lp0", "lp1"},
       {},
       true,
       "ready: %s/lp0 is present and writable, nothing to set up",
       true},
      {"first not writable, second writable",
       {"lp1"},
       {"lp0"},
       true,
       "%s/lp0 exists but is not writable: open %s/lp0: is a directory" + setupHint,
       false},
      {"byte order and no digit test",
       {"lpx", "lp2"},
       {"lp10"},
       true,
       "%s/lp10 exists but is not writable: open %s/lp10: is a directory" + setupHint,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceDir dir;
    if (c.dirExists) dir.makeDir("usb");
    for (const auto& f : c.files) dir.writeFile("usb/" + f, "keep");
    for (const auto& d : c.dirs) dir.makeDir("usb/" + d);
    // The configured device plays no part in the check.
    const PrinterAccess printers(dir.path("elsewhere"), dir.path("usb"));
    std::string want = c.want;
    for (size_t at; (at = want.find("%s")) != std::string::npos;) {
      want.replace(at, 2, dir.path("usb"));
    }
    auto result = printers.setupPrinter();
    ASSERT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *result : result.error().message(), want);
    for (const auto& f : c.files) EXPECT_EQ(dir.readFile("usb/" + f), "keep");  // nothing written
  }
}

TEST(SetupPrinterTest, PermissionDeniedGivesTheNotWritableMessage) {
  DeviceDir dir;
  dir.makeDir("usb");
  dir.writeFile("usb/lp0", "", 0600);
  const PrinterAccess printers("", dir.path("usb"));
  auto result = asNobody([&] { return printers.setupPrinter(); });
  if (!result) GTEST_SKIP() << "cannot act as an unprivileged user here";
  const std::string lp0 = dir.path("usb/lp0");
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(),
            lp0 + " exists but is not writable: open " + lp0 + ": permission denied" + setupHint);
}

TEST(ParseDeviceIdTest, ReadsEveryKeySpellingPrintersUse) {
  struct Case {
    std::string id;
    PrinterIdentity want;
  };
  const Case cases[] = {
      {"MFG:EPSON;CMD:ESC/POS;MDL:TM-T20III;CLS:PRINTER;DES:TM-T20III;",
       {"EPSON", "TM-T20III", "ESC/POS", ""}},
      {"MANUFACTURER:Hewlett-Packard;COMMAND SET:PCL,PJL;MODEL:LaserJet 1020;SERIALNUMBER:CN123;",
       {"Hewlett-Packard", "LaserJet 1020", "PCL,PJL", "CN123"}},
      {"MFG:HEWLETT-PACKARD;MDL:DESKJET 970C;CMD:MLC,PCL,PML;SERN:US970CSEPROF;",
       {"HEWLETT-PACKARD", "DESKJET 970C", "MLC,PCL,PML", "US970CSEPROF"}},
      {"mfg:Zebra;mdl:ZD420;cmd:ZPL;sn:D2J1;", {"Zebra", "ZD420", "ZPL", "D2J1"}},
      // Blanks around keys and values, no final semicolon, fields without a colon.
      {" MFG : Star ;junk; MDL: TSP143 ;CMD:STAR", {"Star", "TSP143", "STAR", ""}},
      // The first spelling wins over a later one for the same field.
      {"MDL:first;MODEL:second;", {"", "first", "", ""}},
      {"", {}},
      {"no fields at all", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const PrinterIdentity got = parseDeviceId(c.id);
    EXPECT_EQ(got.manufacturer, c.want.manufacturer);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.commandSet, c.want.commandSet);
    EXPECT_EQ(got.serial, c.want.serial);
  }
}

TEST(PrinterLabelTest, ModelThenPathWithoutSayingTheMakerTwice) {
  struct Case {
    PrinterIdentity identity;
    std::string want;
  };
  const Case cases[] = {
      {{"EPSON", "TM-T20III", "", ""}, "EPSON TM-T20III \u2014 /dev/usb/lp0"},
      {{"EPSON", "EPSON TM-T20III", "", ""}, "EPSON TM-T20III \u2014 /dev/usb/lp0"},
      {{"Epson", "EPSON TM-T88V", "", ""}, "EPSON TM-T88V \u2014 /dev/usb/lp0"},
      {{"", "ZD420", "", ""}, "ZD420 \u2014 /dev/usb/lp0"},
      {{"EPSON", "", "ESC/POS", "X1"}, "/dev/usb/lp0"},
      {{}, "/dev/usb/lp0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(printerLabel(c.identity, "/dev/usb/lp0"), c.want);
  }
}

TEST(StatusFromPortByteTest, OffLineBeforePaperOutBeforeError) {
  struct Case {
    int byte;
    PrinterStatus want;
    std::string name;
  };
  const Case cases[] = {
      {0x18, PrinterStatus::ready, "ready"},  // selected, no error
      {0xd8, PrinterStatus::ready, "ready"},  // bits the class does not define are ignored
      {0x38, PrinterStatus::paperOut, "paper-out"},
      {0x30, PrinterStatus::paperOut, "paper-out"},  // paper out hides the error line
      {0x08, PrinterStatus::offline, "offline"},
      {0x28, PrinterStatus::offline, "offline"},  // not selected hides paper out
      {0x00, PrinterStatus::offline, "offline"},
      {0x10, PrinterStatus::error, "error"},  // the error line is active low
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    EXPECT_EQ(statusFromPortByte(c.byte), c.want);
    EXPECT_EQ(statusName(statusFromPortByte(c.byte)), c.name);
  }
  EXPECT_EQ(statusName(PrinterStatus::unknown), "unknown");
}

// The kernel's description of a printer: class/lpN/device leads to the printer interface, whose
// parent directory is the USB device with its serial number.
class PrinterIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.makeDir("usb");
    dir.makeDir("sys/usb1/1-1/1-1:1.0");
    dir.makeDir("sys/usb1/1-2/1-2:1.0");
    dir.makeDir("class/lp0");
    dir.makeDir("class/lp1");
    dir.link("class/lp0/device", dir.path("sys/usb1/1-1/1-1:1.0"));
    dir.link("class/lp1/device", dir.path("sys/usb1/1-2/1-2:1.0"));
  }
  PrinterAccess printers() const { return PrinterAccess("", dir.path("usb"), dir.path("class")); }
  DeviceDir dir;
};

TEST_F(PrinterIdentityTest, DeviceIdAndUsbSerialNumber) {
  dir.writeFile("sys/usb1/1-1/1-1:1.0/ieee1284_id", "MFG:EPSON;CMD:ESC/POS;MDL:TM-T20III;");
  dir.writeFile("sys/usb1/1-1/serial", "X5KE012345\n");
  dir.writeFile("sys/usb1/1-2/1-2:1.0/ieee1284_id", "MFG:EPSON;MDL:TM-T20III;SN:OWN42;");
  dir.writeFile("sys/usb1/1-2/serial", "X5KE099999\n");
  struct Case {
    std::string path;
    PrinterIdentity want;
  };
  const Case cases[] = {
      {"usb/lp0", {"EPSON", "TM-T20III", "ESC/POS", "X5KE012345"}},
      // The printer's own serial number wins over the one its USB interface gives.
      {"usb/lp1", {"EPSON", "TM-T20III", "", "OWN42"}},
      {"usb/lp2", {}},  // the kernel describes no such printer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const PrinterIdentity got = printers().printerIdentity(dir.path(c.path));
    EXPECT_EQ(got.manufacturer, c.want.manufacturer);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.commandSet, c.want.commandSet);
    EXPECT_EQ(got.serial, c.want.serial);
  }
}

TEST_F(PrinterIdentityTest, DiscoveryCarriesTheIdentityOfTheNodeALinkLeadsTo) {
  dir.writeFile("usb/lp0");
  dir.link("usb/lp9", dir.path("usb/lp0"));
  dir.writeFile("sys/usb1/1-1/1-1:1.0/ieee1284_id", "MFG:Star;MDL:TSP143;CMD:STAR;");
  // A printer without a device ID still has its USB serial number.
  dir.writeFile("usb/lp1");
  dir.writeFile("sys/usb1/1-2/serial", "S2\n");
  auto listed = printers().listPrinters();
  ASSERT_TRUE(listed.has_value());
  ASSERT_NE(*listed, nullptr);
  ASSERT_EQ((*listed)->size(), 3u);
  const PrinterState& lp0 = (**listed)[0];
  const PrinterState& lp1 = (**listed)[1];
  const PrinterState& lp9 = (**listed)[2];
  EXPECT_EQ(lp0.identity.model, "TSP143");
  EXPECT_EQ(lp9.name, dir.path("usb/lp9"));
  EXPECT_EQ(lp9.identity.model, "TSP143");
  EXPECT_EQ(lp9.identity.commandSet, "STAR");
  EXPECT_EQ(lp1.identity.model, "");
  EXPECT_EQ(lp1.identity.serial, "S2");
  for (const PrinterState& state : **listed) EXPECT_TRUE(state.online);
}

TEST_F(SendToPrinterTest, StatusOfWhatIsNoPrinterIsUnknownAndLeavesItAlone) {
  dir.makeDir("usb");
  dir.makeFifo("usb/lp0");
  dir.writeFile("usb/lp1", "keep");
  const PrinterAccess printers("", dir.path("usb"));
  for (const char* path : {"usb/lp0", "usb/lp1", "usb/lp7"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(printers.readStatus(dir.path(path)), PrinterStatus::unknown);
  }
  // A device node that does not answer the printer's status request.
  EXPECT_EQ(printers.readStatus("/dev/null"), PrinterStatus::unknown);
  EXPECT_EQ(dir.readFile("usb/lp1"), "keep");
}

// A printer that stops taking data fails the job at the stall limit; nothing more of the job
// reaches it afterwards, the message says how much it took, and its next job prints.
TEST_F(SendToPrinterTest, PrinterThatTakesNoDataFailsAtTheStallLimit) {
  dir.makeDir("usb");
  dir.makeFifo("usb/lp0");
  const std::string lp0 = dir.path("usb/lp0");
  const PrinterAccess printers("", dir.path("usb"), dir.path("class"), {300ms, 100ms});
  int reader = ::open(lp0.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string job(1 << 20, '\0');
  for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 13 + i / 999);

  std::optional<PrinterStatus> after;
  Status sent = send(printers, lp0, job, &after);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().sysErrno(), ETIMEDOUT);
  EXPECT_EQ(sent.error().kind(), ErrorKind::unavailable);  // the printer to see to: a 503
  EXPECT_EQ(after, PrinterStatus::unknown);  // the device was opened, but a FIFO has no status

  // What the pipe holds is what the printer could have taken, and no more comes.
  std::string received;
  char chunk[65536];
  for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) received.append(chunk, n);
  ASSERT_GT(received.size(), 0u);
  EXPECT_TRUE(job.starts_with(received));
  EXPECT_EQ(sent.error().message(),
            "printer " + lp0 +
                " took no data for 0.3 s. Check that it is switched on and on-line, with paper "
                "loaded, its cover closed and no paper jammed, then print again. The printer took "
                "between 0 and " +
                std::to_string(received.size()) +
                " of the job's 1048576 bytes before it stopped, so part of the job may have "
                "printed.");

  // The next job goes through whole, with nothing of the failed one after it.
  std::string next;
  std::thread drain([&] {
    pollfd ready{reader, POLLIN, 0};
    while (next.size() < 5000 && ::poll(&ready, 1, 5000) == 1) {
      ssize_t n = ::read(reader, chunk, sizeof chunk);
      if (n <= 0) break;
      next.append(chunk, n);
    }
  });
  EXPECT_TRUE(send(printers, lp0, std::string(5000, 'n')).has_value());
  drain.join();
  EXPECT_EQ(next, std::string(5000, 'n'));
  ::close(reader);
}

TEST_F(SendToPrinterTest, SlowPrinterThatKeepsTakingDataIsNotFailed) {
  dir.makeDir("usb");
  dir.makeFifo("usb/lp0");
  const std::string lp0 = dir.path("usb/lp0");
  // Each pause of the reader is shorter than the stall limit, the whole job far longer.
  const PrinterAccess printers("", dir.path("usb"), dir.path("class"), {300ms, 100ms});
  const std::string job(256 * 1024, 'j');
  std::string received;
  std::thread reader([&] {
    int fd = ::open(lp0.c_str(), O_RDONLY);
    char chunk[8192];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
      received.append(chunk, n);
      std::this_thread::sleep_for(40ms);
    }
    ::close(fd);
  });
  Status sent = send(printers, lp0, job);
  reader.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_TRUE(received == job);
}
