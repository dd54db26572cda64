// The JSON endpoints as the web application and the status page meet them, against the real
// agent with FIFO printers under a private /dev/usb.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "agent_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The agent's message for an empty /dev/usb. It is expected both in the JSON error and in the log
// line.
const std::string noDevice =
    "no printer device found under /dev/usb. Is the printer plugged in and powered on?";

class EndpointsTest : public AgentFixture {
 protected:
  void start(std::vector<std::string> extra = {}) {
    // Placed ahead of the caller's extra arguments. The origin list is comma-separated with a
    // space after the comma.
    extra.insert(extra.begin(), {"-origin", listed + ", https://other.example"});
    AgentFixture::start(std::move(extra));
  }
  std::string own() const { return "http://127.0.0.1:" + std::to_string(port); }
  // A POST from the agent's own page.
  RawReply post(std::string_view target, std::string_view body, std::string extra = {}) {
    // The Origin of the own page plus a custom header with a non-empty value, so the request
    // passes the origin and header guards. Any extra header lines follow them.
    return roundTrip(port,
                     request(port, "POST", target,
                             "Origin: " + own() + "\r\nX-Quelvaro-Print: 1\r\n" + extra, body));
  }

  // The port comes from freePort, so this origin names a localhost port the agent itself does not
  // use.
  std::string listed = "http://localhost:" + std::to_string(freePort());
};

TEST_F(EndpointsTest, AJobArrivesOnTheDeviceByteForByte) {
  FifoPrinter printer("/dev/usb/lp0");
  start();
  std::string job;
  // Every byte value from 0 to 255, then CR LF LF, giving 259 bytes. This shows no byte is
  // translated or dropped on its way to the device, and the log line expects the count 259.
  for (int i = 0; i < 256; ++i) job += static_cast<char>(i);
  job += "\r\n\n";
  RawReply r = post("/print", printBody("/dev/usb/lp0", job));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"printed\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  ASSERT_TRUE(printer.waitBytes(job.size()));
  EXPECT_EQ(printer.bytes(), job);
  EXPECT_TRUE(agent->waitFor("printed 259 bytes to \"/dev/usb/lp0\"\n"));

  // Without a printer named, the default device prints and the log names the empty name.
  RawReply r2 = post("/print", R"({"dataBase64":"aGk="})");
  EXPECT_EQ(r2.status, 200);
  // The two decoded bytes of "aGk=" are appended to the same FIFO after the first job, making 261
  // bytes in all.
  ASSERT_TRUE(printer.waitBytes(job.size() + 2));
  EXPECT_EQ(printer.bytes(), job + "hi");
  EXPECT_TRUE(agent->waitFor("printed 2 bytes to \"\"\n"));
}

TEST_F(EndpointsTest, TheTestTicketPrintsWhateverDataBase64Holds) {
  FifoPrinter printer("/dev/usb/lp0");
  start();
  // dataBase64 here is not valid base64, yet /test still prints, so the ticket ignores the field.
  RawReply r = post("/test", R"({"dataBase64":"not base64!"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"printed\"}\n");
  // 191 bytes is the length of the fixed ticket that test_ticket_test.cc checks byte for byte.
  ASSERT_TRUE(printer.waitBytes(191));
  std::string ticket = printer.bytes();
  EXPECT_EQ(ticket.size(), 191u);
  // The literal is split after "\x1b" because a hex escape would otherwise swallow the following
  // "a" as a further hex digit.
  EXPECT_EQ(ticket.substr(0, 8),
            "\x1b@\x1b"
            "a\x01\x1b!0");
  EXPECT_THAT(ticket, HasSubstr("agent v0.8.0 / linux\n"));
  EXPECT_TRUE(agent->waitFor("test ticket sent to \"\"\n"));
}

TEST_F(EndpointsTest, HealthAndPrintersReportTheCachedDevices) {
  {
    // With no device at start-up, printerStates is null and printers is an empty list.
    start();
    RawReply health = roundTrip(port, request(port, "GET", "/health"));
    EXPECT_EQ(health.body,
              "{\"platform\":\"linux\",\"printerStates\":null,\"printers\":[],\"status\":\"ok\","
              "\"version\":\"0.8.0\"}\n");
    // A POST to /printers is answered like a GET.
    EXPECT_EQ(roundTrip(port, request(port, "POST", "/printers")).body, "[]\n");
    // The agent is stopped before the FIFO is made, so the second agent starts with the device
    // already present.
    agent.reset();
  }
  FifoPrinter printer("/dev/usb/lp0");
  start();
  RawReply health = roundTrip(port, request(port, "GET", "/health"));
  EXPECT_EQ(
      health.body,
      "{\"platform\":\"linux\",\"printerStates\":[{\"name\":\"/dev/usb/lp0\",\"online\":true}],"
      "\"printers\":[\"/dev/usb/lp0\"],\"status\":\"ok\",\"version\":\"0.8.0\"}\n");
  EXPECT_EQ(roundTrip(port, request(port, "GET", "/printers")).body, "[\"/dev/usb/lp0\"]\n");
}

// One refusal to send and check: the request's parts, the expected status, the exact body, and a
// log line expected to appear.
struct FailureCase {
  std::string name;
  std::string method;
  std::string target;
  std::string headers;  // beyond Host
  std::string body;
  int status;
  std::string reply;    // the exact body
  std::string logLine;  // expected in the log, or empty for none
};

TEST_F(EndpointsTest, EveryRefusalWithAPrinterPresent) {
  FifoPrinter printer("/dev/usb/lp0");
  start();
  std::string ownHeaders = "Origin: " + own() + "\r\nX-Quelvaro-Print: 1\r\n";
  std::string listedHeaders = "Origin: " + listed + "\r\nX-Quelvaro-Print: 1\r\n";
  // Each case goes over a fresh connection. Per the expected bodies, a missing Origin is refused
  // before the method is checked, a listed origin with a trailing slash does not match, and an
  // empty or unpadded payload gives the dataBase64 error rather than the JSON one.
  const FailureCase cases[] = {
      {"GET from the own page", "GET", "/print", ownHeaders, "", 405, "POST only\n", ""},
      {"no Origin", "GET", "/print", "", "", 403, "Origin header required\n", ""},
      {"unlisted origin", "POST", "/print",
       "Origin: https://evil.example\r\nX-Quelvaro-Print: 1\r\n", "{}", 403, "origin not allowed\n",
       ""},
      {"listed with slash", "POST", "/print", "Origin: " + listed + "/\r\nX-Quelvaro-Print: 1\r\n",
       "{}", 403, "origin not allowed\n", ""},
      {"no custom header", "POST", "/print", "Origin: " + own() + "\r\n", "{}", 403,
       "missing X-Quelvaro-Print header\n", ""},
      {"empty custom header", "POST", "/test", "Origin: " + own() + "\r\nX-Quelvaro-Print:\r\n",
       "{}", 403, "missing X-Quelvaro-Print header\n", ""},
      {"not JSON", "POST", "/print", ownHeaders, "{\"printer\":", 400,
       "{\"error\":\"invalid JSON body\"}\n", ""},
      {"wrong type", "POST", "/print", ownHeaders, "{\"printer\":1}", 400,
       "{\"error\":\"invalid JSON body\"}\n", ""},
      {"empty body", "POST", "/print", ownHeaders, "", 400,
       "{\"error\":\"dataBase64 missing or invalid\"}\n", ""},
      {"unpadded", "POST", "/print", ownHeaders, "{\"dataBase64\":\"aGk\"}", 400,
       "{\"error\":\"dataBase64 missing or invalid\"}\n", ""},
      {"not a USB printer", "POST", "/print", ownHeaders,
       "{\"printer\":\"/dev/usb/lp7\",\"dataBase64\":\"aGk=\"}", 400,
       "{\"error\":\"printer \\\"/dev/usb/lp7\\\" is not a USB printer on this computer. Only "
       "/dev/usb/lp* devices can be printed to.\"}\n",
       "print refused: printer \"/dev/usb/lp7\" is not a USB printer on this computer."},
      // The printer is checked before the payload, whatever the order of the keys.
      {"bad payload first, bad printer", "POST", "/print", ownHeaders,
       "{\"dataBase64\":\"!!\",\"printer\":\"/dev/usb/lp7\"}", 400,
       "{\"error\":\"printer \\\"/dev/usb/lp7\\\" is not a USB printer on this computer. Only "
       "/dev/usb/lp* devices can be printed to.\"}\n",
       "print refused: printer \"/dev/usb/lp7\" is not a USB printer on this computer."},
      {"bad payload first, good printer", "POST", "/print", ownHeaders,
       "{\"dataBase64\":\"!!\",\"printer\":\"/dev/usb/lp0\"}", 400,
       "{\"error\":\"dataBase64 missing or invalid\"}\n", ""},
      {"markup in the name", "POST", "/test", ownHeaders, "{\"printer\":\"<b>&\\n\"}", 400,
       "{\"error\":\"printer \\\"\\u003cb\\u003e\\u0026\\\\n\\\" is not a USB printer on this "
       "computer. Only /dev/usb/lp* devices can be printed to.\"}\n",
       "test print refused: printer \"<b>&\\n\" is not a USB printer"},
      {"unclean name not cached", "POST", "/print", ownHeaders,
       "{\"printer\":\"/dev/usb//lp0\",\"dataBase64\":\"aGk=\"}", 503,
       "{\"error\":\"printer \\\"/dev/usb//lp0\\\" does not exist on this computer. Open the agent "
       "status page and press Check Printer to see what is there.\"}\n",
       "print refused: printer \"/dev/usb//lp0\" does not exist on this computer."},
      {"set-up script", "GET", "/setup-script", "Origin: " + own() + "\r\n", "", 404,
       "404 page not found\n", ""},
      {"set-up script unlisted", "GET", "/setup-script", "Origin: null\r\n", "", 403,
       "origin not allowed\n", ""},
      {"health unlisted", "GET", "/health", "Origin: https://evil.example\r\n", "", 403,
       "origin not allowed\n", ""},
      {"health OPTIONS without Origin", "OPTIONS", "/health", "", "", 200, "", ""},
  };
  // Each log line is awaited for at most 2 s. The dump of the agent's output shows what was logged
  // instead.
  for (const auto& c : cases) {
    RawReply r = roundTrip(port, request(port, c.method, c.target, c.headers, c.body));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    if (!c.logLine.empty()) {
      EXPECT_TRUE(agent->waitFor(c.logLine, 2s)) << c.name << "\n" << agent->output();
    }
  }
  // Only the refusals with a log line were logged.
  std::string log = agent->output();
  EXPECT_THAT(log, Not(HasSubstr("invalid JSON")));
  EXPECT_THAT(log, Not(HasSubstr("dataBase64")));
  EXPECT_THAT(log, Not(HasSubstr("origin not allowed")));
  EXPECT_THAT(log, Not(HasSubstr("Origin header")));
  EXPECT_EQ(printer.bytes(), "");
}

// The origin comes from the list rather than the own page. A POST without the custom header still
// gets the allow-origin header with its 403, and the value "yes" shows that any non-empty value
// passes.
TEST_F(EndpointsTest, ListedOriginsGetTheFourHeadersOnSuccessRefusalAndPreflight) {
  // A preflight also gets the allowed method and how long the browser may keep the answer.
  FifoPrinter printer("/dev/usb/lp0");
  start();
  RawReply preflight =
      roundTrip(port, request(port, "OPTIONS", "/print",
                              "Origin: " + listed + "\r\nAccess-Control-Request-Method: POST\r\n"));
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), listed);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Content-Type, X-Quelvaro-Print");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(preflight.header("Vary"), "Origin");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "7200");

  RawReply refused =
      roundTrip(port, request(port, "POST", "/print", "Origin: " + listed + "\r\n", "{}"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), listed);

  RawReply printed = roundTrip(
      port, request(port, "POST", "/print", "Origin: " + listed + "\r\nX-Quelvaro-Print: yes\r\n",
                    printBody("/dev/usb/lp0", "slip")));
  EXPECT_EQ(printed.status, 200);
  EXPECT_EQ(printed.header("Access-Control-Allow-Origin"), listed);
  // The allowed methods and the max age appear only on a preflight, not on the answer to the POST
  // itself.
  EXPECT_EQ(printed.header("Access-Control-Allow-Methods"), "");
  EXPECT_EQ(printed.header("Access-Control-Max-Age"), "");
  EXPECT_TRUE(printer.waitBytes(4));

  // The own page gets no cross-origin headers.
  RawReply own = post("/print", printBody("/dev/usb/lp0", "x"));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.header("Access-Control-Allow-Origin"), "");
}

TEST_F(EndpointsTest, TheStatusPageIsTheAgentsOwnUnderEitherLoopbackName) {
  FifoPrinter printer("/dev/usb/lp0");
  start();
  const std::string p = std::to_string(port);
  // Stays within the port range: port 65535 gives 65534, and any other port gives port + 1.
  const std::string other = std::to_string(port == 65535 ? port - 1 : port + 1);
  struct Case {
    std::string host;
    std::string origin;
    int status;
  } cases[] = {
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, 200},
      {"localhost:" + p, "http://localhost:" + p, 200},
      // Origin and Host naming the agent differently is not the agent's own page.
      {"127.0.0.1:" + p, "http://localhost:" + p, 403},
      {"localhost:" + p, "http://127.0.0.1:" + p, 403},
      // Another program's page on another port or scheme is not the agent's.
      {"127.0.0.1:" + p, "http://localhost:" + other, 403},
      {"localhost:" + p, "https://localhost:" + p, 403},
      {"127.0.0.1:" + p, "http://127.0.0.2:" + p, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    RawReply r =
        roundTrip(port, "POST /setup HTTP/1.1\r\nHost: " + c.host + "\r\nOrigin: " + c.origin +
                            "\r\nX-Quelvaro-Print: 1\r\nContent-Type: "
                            "application/json\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "origin not allowed\n");
    }
    // No case, accepted or refused, gets an allow-origin header, because none of these origins is
    // on the list.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
  }
}

// Both listed origins, including the second entry of -origin, get the full private-network
// preflight answer. An unlisted origin gets 403 and none of those headers.
TEST_F(EndpointsTest, PrivateNetworkPreflightOfAListedOriginIsAllowed) {
  start();
  struct Case {
    std::string origin;
    int status;
    std::string allowOrigin;
    std::string allowPrivateNetwork;
    std::string allowMethods;
    std::string maxAge;
  } cases[] = {
      {listed, 204, listed, "true", "POST", "7200"},
      {"https://other.example", 204, "https://other.example", "true", "POST", "7200"},
      {"https://evil.example", 403, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    RawReply r = roundTrip(port, request(port, "OPTIONS", "/print",
                                         "Origin: " + c.origin +
                                             "\r\nAccess-Control-Request-Method: POST\r\n"
                                             "Access-Control-Request-Headers: "
                                             "content-type,x-quelvaro-print\r\n"
                                             "Access-Control-Request-Private-Network: true\r\n"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), c.allowPrivateNetwork);
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), c.allowMethods);
    EXPECT_EQ(r.header("Access-Control-Max-Age"), c.maxAge);
  }
}

TEST_F(EndpointsTest, RefusalsWithoutAPrinter) {
  start();
  // An empty body would otherwise be refused for its payload. Here the missing device is reported
  // first, with 400.
  RawReply print = post("/print", "");
  EXPECT_EQ(print.status, 400);
  EXPECT_EQ(print.body, "{\"error\":\"" + noDevice + "\"}\n");
  EXPECT_TRUE(agent->waitFor("print refused: " + noDevice + "\n"));
  // /setup answers 500 without a device whatever its body holds.
  RawReply setup = post("/setup", "not JSON at all");
  EXPECT_EQ(setup.status, 500);
  EXPECT_EQ(
      setup.body,
      "{\"error\":\"no /dev/usb/lp* device present. Plug in and power on the printer, then check "
      "that the usblp module is loaded (lsmod | grep usblp)\"}\n");
}

TEST_F(EndpointsTest, AnUnwritableDeviceGivesTheOpenAndSetUpMessages) {
  // A directory in a device's place cannot be opened for writing, even by root.
  std::filesystem::create_directory("/dev/usb/lp0");
  start();
  RawReply print = post("/print", printBody("/dev/usb/lp0", "x"));
  // The error repeats the "open /dev/usb/lp0:" prefix and appends the lp group advice.
  std::string open =
      "open /dev/usb/lp0: open /dev/usb/lp0: is a directory (if permission denied, add your "
      "user to the lp group: sudo usermod -aG lp $USER, then log out and back in)";
  EXPECT_EQ(print.status, 500);
  EXPECT_EQ(print.body, "{\"error\":\"" + open + "\"}\n");
  EXPECT_TRUE(agent->waitFor("print failed: " + open + "\n"));
  RawReply setup = post("/setup", "");
  EXPECT_EQ(setup.status, 500);
  EXPECT_EQ(setup.body,
            "{\"error\":\"/dev/usb/lp0 exists but is not writable: open /dev/usb/lp0: is a "
            "directory. Add your "
            "user to the lp group: sudo usermod -aG lp $USER, then log out and back in\"}\n");
}

TEST_F(EndpointsTest, SetUpReportsAWritableDeviceReady) {
  FifoPrinter printer("/dev/usb/lp0");
  start();
  RawReply setup = post("/setup", "");
  EXPECT_EQ(setup.status, 200);
  EXPECT_EQ(setup.body,
            "{\"message\":\"ready: /dev/usb/lp0 is present and writable, nothing to set up\"}\n");
  // Checking readiness writes nothing to the device.
  EXPECT_EQ(printer.bytes(), "");
}

TEST_F(EndpointsTest, TheBodyCapAllowsExactly8MiB) {
  FifoPrinter printer("/dev/usb/lp0");
  start();
  // The largest job: a body of exactly the cap whose JSON value ends on its last byte.
  std::string head = R"({"printer":"/dev/usb/lp0","dataBase64":")";
  std::string tail = R"("})";
  // head is 40 bytes and tail 2, so room is 8388608 - 42 = 8388566. room % 4 = 2 gives two padding
  // spaces, leaving 8388564 base64 characters that encode 2097141 * 3 = 6291423 bytes.
  std::size_t room = 8388608 - head.size() - tail.size();
  std::string pad(room % 4, ' ');
  std::string data = base64(std::string((room - pad.size()) / 4 * 3, 'Z'));
  // The padding goes in front, where JSON allows whitespace before the value, so the base64 string
  // still ends just before tail.
  std::string body = pad + head + data + tail;
  ASSERT_EQ(body.size(), 8388608u);
  RawReply r = post("/print", body);
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(printer.waitBytes(data.size() / 4 * 3));
  EXPECT_EQ(printer.bytes().size(), data.size() / 4 * 3);

  // One more leading space makes 8388609 bytes, one over the cap. The agent answers 400, announces
  // Connection: close and then closes.
  RawReply over = post("/print", " " + body);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"request body is larger than the 8388608 byte limit\"}\n");
  EXPECT_EQ(over.header("Connection"), "close");
  EXPECT_TRUE(over.closedByServer);
}

TEST_F(EndpointsTest, JobsToOneDeviceArriveWholeAndInTurn) {
  FifoPrinter printer("/dev/usb/lp0");
  start();
  // Two 1 MiB jobs are posted at once to the same device. The check below accepts either order,
  // but each job must arrive in one piece.
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  auto first = std::async(std::launch::async,
                          [&] { return post("/print", printBody("/dev/usb/lp0", a)).status; });
  auto second = std::async(std::launch::async,
                           [&] { return post("/print", printBody("/dev/usb/lp0", b)).status; });
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
  // 2u << 20 is 2 MiB, the two jobs together.
  ASSERT_TRUE(printer.waitBytes(2u << 20));
  std::string got = printer.bytes();
  EXPECT_TRUE(got == a + b || got == b + a) << "jobs interleaved";
}

TEST_F(EndpointsTest, AStuckPrinterStallsNeitherHealthNorOtherPrinters) {
  FifoPrinter working("/dev/usb/lp1");
  // The FIFO has no reader, so the agent's open for writing cannot complete and that job hangs.
  ASSERT_EQ(mkfifo("/dev/usb/lp0", 0666), 0);  // nobody reads it: opening it for writing waits
  start();
  auto stuck = std::async(std::launch::async,
                          [&] { return post("/print", printBody("/dev/usb/lp0", "x")); });
  // The pause gives the stuck job time to reach the blocked open before the other requests are
  // timed.
  std::this_thread::sleep_for(300ms);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(roundTrip(port, request(port, "GET", "/health")).status, 200);
  EXPECT_EQ(post("/print", printBody("/dev/usb/lp1", "ok")).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_TRUE(working.waitBytes(2));
  // The stuck job completes once the printer reads.
  int reader = open("/dev/usb/lp0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(stuck.get().status, 200);
  close(reader);
}

TEST_F(EndpointsTest, APrinterThatGoesAwayFailsItsJobAndTheAgentServesOn) {
  ASSERT_EQ(mkfifo("/dev/usb/lp0", 0666), 0);
  start();
  // The printer takes a little of the job, then its end closes.
  std::thread reader([] {
    int fd = open("/dev/usb/lp0", O_RDONLY | O_CLOEXEC);
    char buf[1000];
    [[maybe_unused]] auto n = read(fd, buf, sizeof buf);
    close(fd);
  });
  // 4 MiB cannot fit in the pipe, so writes continue after the reader has gone and fail with a
  // broken pipe.
  RawReply r = post("/print", printBody("/dev/usb/lp0", std::string(4 << 20, 'x')));
  reader.join();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"write /dev/usb/lp0: write /dev/usb/lp0: broken pipe\"}\n");
  // The agent still answers /health after the failed write.
  EXPECT_EQ(roundTrip(port, request(port, "GET", "/health")).status, 200);
  EXPECT_TRUE(
      agent->waitFor("print failed: write /dev/usb/lp0: write /dev/usb/lp0: broken pipe\n"));
}

// The kernel's description of USB printers, made up inside the test's private mount namespace:
// /sys/class becomes a scratch tmpfs holding usbmisc/lpN/device (the printer interface, whose
// parent directory is the USB device with its serial number).
class FakeSysClass {
 public:
  // Mounting a tmpfs over /sys/class needs privilege within the namespace. mounted() lets the test
  // fail with a clear message instead.
  FakeSysClass() { mounted_ = ::mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=755") == 0; }
  ~FakeSysClass() {
    // A detached unmount succeeds even if something still holds a file in the scratch tree.
    if (mounted_) ::umount2("/sys/class", MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // For node lp0 this builds /sys/class/devices/lp0/lp0:1.0/ieee1284_id, a serial file one level
  // up ending in a newline, and /sys/class/usbmisc/lp0/device linked to the interface directory.
  void printer(const std::string& node, const std::string& deviceId, const std::string& serial) {
    const std::string usbDevice = "/sys/class/devices/" + node;
    std::filesystem::create_directories(usbDevice + "/" + node + ":1.0");
    std::ofstream(usbDevice + "/" + node + ":1.0/ieee1284_id") << deviceId;
    std::ofstream(usbDevice + "/serial") << serial << "\n";
    std::filesystem::create_directories("/sys/class/usbmisc/" + node);
    std::filesystem::create_symlink(usbDevice + "/" + node + ":1.0",
                                    "/sys/class/usbmisc/" + node + "/device");
  }

 private:
  bool mounted_ = false;
};

TEST_F(EndpointsTest, PrinterDetailsTellTwoPrintersOfOneModelApart) {
  FakeSysClass sys;
  ASSERT_TRUE(sys.mounted()) << "cannot mount a scratch /sys/class";
  // The two device IDs use different key spellings, short keys here and long ones on the next
  // line, yet the expected details show the same manufacturer, model and command set. Only the
  // serials tell the printers apart.
  sys.printer("lp0", "MFG:EPSON;CMD:ESC/POS;MDL:TM-T20III;CLS:PRINTER;", "X5KE000001");
  sys.printer("lp1", "MANUFACTURER:EPSON;MODEL:TM-T20III;COMMAND SET:ESC/POS;", "X5KE000002");
  FifoPrinter one("/dev/usb/lp0");
  FifoPrinter two("/dev/usb/lp1");
  // Without a sysfs entry, every detail is null and the label is just the device name.
  FifoPrinter unknown("/dev/usb/lp2");  // the kernel describes no such printer
  start();
  // FIFOs have no port status: every printer reads as unknown.
  const std::string want =
      "{\"printers\":["
      "{\"commandSet\":\"ESC/POS\",\"label\":\"EPSON TM-T20III \u2014 /dev/usb/lp0\","
      "\"manufacturer\":\"EPSON\",\"model\":\"TM-T20III\",\"name\":\"/dev/usb/lp0\","
      "\"serial\":\"X5KE000001\",\"status\":\"unknown\"},"
      "{\"commandSet\":\"ESC/POS\",\"label\":\"EPSON TM-T20III \u2014 /dev/usb/lp1\","
      "\"manufacturer\":\"EPSON\",\"model\":\"TM-T20III\",\"name\":\"/dev/usb/lp1\","
      "\"serial\":\"X5KE000002\",\"status\":\"unknown\"},"
      "{\"commandSet\":null,\"label\":\"/dev/usb/lp2\",\"manufacturer\":null,\"model\":null,"
      "\"name\":\"/dev/usb/lp2\",\"serial\":null,\"status\":\"unknown\"}]}\n";
  // The guards of /health: any method, no origin needed, a listed origin gets its headers.
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    RawReply r = roundTrip(port, request(port, method, "/printer-details"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, want);
  }
  RawReply cross =
      roundTrip(port, request(port, "GET", "/printer-details", "Origin: " + listed + "\r\n"));
  EXPECT_EQ(cross.status, 200);
  EXPECT_EQ(cross.header("Access-Control-Allow-Origin"), listed);
  RawReply refused =
      roundTrip(port, request(port, "GET", "/printer-details", "Origin: http://evil.example\r\n"));
  RawReply refusedHealth =
      roundTrip(port, request(port, "GET", "/health", "Origin: http://evil.example\r\n"));
  EXPECT_EQ(refused.status, 403);
  // The refusal's body is the same one /health gives an unlisted origin.
  EXPECT_EQ(refused.body, refusedHealth.body);
  // What /health says is unchanged by what the details add.
  EXPECT_EQ(
      roundTrip(port, request(port, "GET", "/health")).body,
      "{\"platform\":\"linux\",\"printerStates\":[{\"name\":\"/dev/usb/lp0\",\"online\":true},"
      "{\"name\":\"/dev/usb/lp1\",\"online\":true},{\"name\":\"/dev/usb/lp2\",\"online\":true}],"
      "\"printers\":[\"/dev/usb/lp0\",\"/dev/usb/lp1\",\"/dev/usb/lp2\"],\"status\":\"ok\","
      "\"version\":\"0.8.0\"}\n");
}

// A printer that takes nothing: the job fails at the 20 s limit with 503 and the message that
// says so, while the agent answers throughout; the printer's next job prints.
TEST_F(EndpointsTest, APrinterThatTakesNoDataFailsItsJobWith503) {
  ASSERT_EQ(mkfifo("/dev/usb/lp0", 0666), 0);
  // Open for reading but never read: the pipe fills and the printer takes nothing more.
  int reader = open("/dev/usb/lp0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  start();
  auto job = std::async(std::launch::async, [&] {
    const std::string body = printBody("/dev/usb/lp0", std::string(1 << 20, 'x'));
    return roundTrip(
        port,
        request(port, "POST", "/print", "Origin: " + own() + "\r\nX-Quelvaro-Print: 1\r\n", body),
        40s);
  });
  // After 3 s the job must still be pending, and meanwhile /health must answer.
  ASSERT_EQ(job.wait_for(3s), std::future_status::timeout);
  EXPECT_EQ(roundTrip(port, request(port, "GET", "/health")).status, 200);
  RawReply r = job.get();
  // What the pipe holds is all the printer could have taken.
  std::string taken;
  char buf[65536];
  // The read end is non-blocking, so the loop ends once the pipe is empty, whether read reports no
  // data or end-of-file.
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
    taken.append(buf, static_cast<size_t>(n));
  ASSERT_GT(taken.size(), 0u);
  EXPECT_EQ(taken, std::string(taken.size(), 'x'));
  const std::string message =
      "printer /dev/usb/lp0 took no data for 20 s. Check that it is switched on and on-line, with "
      "paper loaded, its cover closed and no paper jammed, then print again. The printer took "
      "between 0 and " +
      std::to_string(taken.size()) +
      " of the job's 1048576 bytes before it stopped, so part of the job may have printed.";
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"" + message + "\"}\n");
  EXPECT_TRUE(agent->waitFor("print failed: " + message + "\n"));
  close(reader);
  // The same printer, reading again.
  ASSERT_EQ(unlink("/dev/usb/lp0"), 0);
  FifoPrinter printer("/dev/usb/lp0");
  EXPECT_EQ(post("/print", printBody("/dev/usb/lp0", "next")).status, 200);
  EXPECT_TRUE(printer.waitBytes(4));
  EXPECT_EQ(printer.bytes(), "next");
}

}  // namespace
