// What any web page can try against the agent, since every page the workstation opens can send
// requests to 127.0.0.1: a rebound DNS name, cross-site forms, near-miss origins, request
// smuggling, control characters in printer names and names that lead out of /dev/usb. Each is
// refused, and no byte reaches a printer.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "agent_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// "hi" as the job's bytes.
const std::string job = R"("dataBase64":"aGk=")";
const std::string refusedHost = "this agent only answers requests addressed to 127.0.0.1\n";
const std::string originRefused = "origin not allowed\n";
const std::string headerMissing = "missing X-Quelvaro-Print header\n";

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = std::make_unique<AgentProcess>(std::vector<std::string>{
        "-port", std::to_string(port), "-logdir", logdir.path(), "-origin", listed});
    ASSERT_TRUE(agent->waitListening()) << agent->output();
  }
  void TearDown() override {
    // Whatever was tried, neither printer saw a byte.
    EXPECT_EQ(lp0.bytes(), "");
    EXPECT_EQ(lp1.bytes(), "");
  }
  std::string hostLine() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  // A request with exactly the given header lines (Host included when wanted).
  static std::string raw(std::string_view method, std::string_view target, std::string_view headers,
                         std::string_view body) {
    std::string r =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers);
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + std::string(body);
  }
  // A complete, valid print request from the listed origin.
  std::string validPrint() const {
    return raw("POST", "/print", hostLine() + "Origin: " + listed + "\r\nX-Quelvaro-Print: 1\r\n",
               "{\"printer\":\"/dev/usb/lp0\"," + job + "}");
  }

  UsbDir usb;
  FifoPrinter lp0{"/dev/usb/lp0"};
  FifoPrinter lp1{"/dev/usb/lp1"};
  TempDir logdir;
  int port = freePort();
  std::string listed = "https://hmis.quelvaro.org";
  std::unique_ptr<AgentProcess> agent;
};

struct Refusal {
  std::string name;
  std::string request;
  int status;
  std::string body;
};

void expectRefusals(int port, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    RawReply r = roundTrip(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST_F(SecurityTest, RequestsFromOtherSitesAreRefusedBeforeAnyPrinting) {
  const std::string body = "{\"printer\":\"/dev/usb/lp0\"," + job + "}";
  const std::string custom = "X-Quelvaro-Print: 1\r\n";
  std::vector<Refusal> cases = {
      // A page on attacker.example whose name now resolves to 127.0.0.1: its requests carry its
      // own name as Host and its own origin.
      {"rebound name",
       raw("POST", "/print",
           "Host: attacker.example:" + std::to_string(port) +
               "\r\nOrigin: http://attacker.example:" + std::to_string(port) + "\r\n" + custom,
           body),
       403, refusedHost},
      {"rebound name reading health",
       raw("GET", "/health", "Host: attacker.example:" + std::to_string(port) + "\r\n", ""), 403,
       refusedHost},
      {"rebound to a LAN address",
       raw("POST", "/test",
           "Host: 192.168.1.20:" + std::to_string(port) + "\r\nOrigin: http://192.168.1.20\r\n" +
               custom,
           "{}"),
       403, refusedHost},
      {"rebound name in an absolute target",
       raw("POST", "http://attacker.example/print",
           hostLine() + "Origin: " + listed + "\r\n" + custom, body),
       403, refusedHost},
      // HTML forms can post text/plain and urlencoded bodies cross-site without a preflight,
      // but cannot add a custom header.
      {"form post, text/plain",
       raw("POST", "/print",
           hostLine() + "Origin: https://evil.example\r\nContent-Type: text/plain\r\n", body),
       403, originRefused},
      {"form post, urlencoded",
       raw("POST", "/print",
           hostLine() + "Origin: https://evil.example\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\n",
           "a=" + body),
       403, originRefused},
      {"form post from a listed origin",
       raw("POST", "/print", hostLine() + "Origin: " + listed + "\r\nContent-Type: text/plain\r\n",
           body),
       403, headerMissing},
      {"form post from a sandboxed frame",
       raw("POST", "/test", hostLine() + "Origin: null\r\nContent-Type: text/plain\r\n", "{}"), 403,
       originRefused},
      {"set-up from another site",
       raw("POST", "/setup", hostLine() + "Origin: https://evil.example\r\n" + custom, ""), 403,
       originRefused},
      // Origins are compared as exact strings.
      {"unlisted origin with the header",
       raw("POST", "/print", hostLine() + "Origin: https://evil.example\r\n" + custom, body), 403,
       originRefused},
      {"listed origin with a trailing slash",
       raw("POST", "/print", hostLine() + "Origin: " + listed + "/\r\n" + custom, body), 403,
       originRefused},
      {"listed origin in upper case",
       raw("POST", "/print", hostLine() + "Origin: HTTPS://HMIS.QUELVARO.ORG\r\n" + custom, body),
       403, originRefused},
      {"listed origin with its default port",
       raw("POST", "/print", hostLine() + "Origin: " + listed + ":443\r\n" + custom, body), 403,
       originRefused},
      {"listed origin as a suffix",
       raw("POST", "/print", hostLine() + "Origin: https://evil.hmis.quelvaro.org\r\n" + custom,
           body),
       403, originRefused},
      {"listed origin over http",
       raw("POST", "/print", hostLine() + "Origin: http://hmis.quelvaro.org\r\n" + custom, body),
       403, originRefused},
  };
  expectRefusals(port, cases);
  // A near-miss origin's preflight gets no permission either.
  RawReply preflight = roundTrip(
      port,
      raw("OPTIONS", "/print",
          hostLine() + "Origin: " + listed + "/\r\nAccess-Control-Request-Method: POST\r\n", ""));
  EXPECT_EQ(preflight.status, 403);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "");
}

TEST_F(SecurityTest, TheRedirectPageEscapesTheTargetItRepeats) {
  RawReply r = roundTrip(port, raw("GET", "/x/../\"><svg/onload=alert('1')>&", hostLine(), ""));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/\"><svg/onload=alert('1')>&");
  EXPECT_EQ(r.body,
            "<a href=\"/&#34;&gt;&lt;svg/onload=alert(&#39;1&#39;)&gt;&amp;\">Moved "
            "Permanently</a>.\n\n");
}

TEST_F(SecurityTest, SmugglingAttemptsAreRefusedAndTheirHiddenRequestNeverRuns) {
  const std::string hidden = validPrint();
  const std::string chunkedEnd = "0\r\n\r\n";
  struct Attempt {
    std::string name;
    std::string request;
  };
  const Attempt attempts[] = {
      {"Content-Length, then Transfer-Encoding",
       "POST /health HTTP/1.1\r\n" + hostLine() +
           "Content-Length: " + std::to_string(chunkedEnd.size() + hidden.size()) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedEnd + hidden},
      {"Transfer-Encoding, then Content-Length",
       "POST /health HTTP/1.1\r\n" + hostLine() + "Transfer-Encoding: chunked\r\nContent-Length: " +
           std::to_string(chunkedEnd.size() + hidden.size()) + "\r\n\r\n" + chunkedEnd + hidden},
      {"two different Content-Lengths", "POST /health HTTP/1.1\r\n" + hostLine() +
                                            "Content-Length: 0\r\nContent-Length: " +
                                            std::to_string(hidden.size()) + "\r\n\r\n" + hidden},
      {"a list of different Content-Lengths",
       "POST /health HTTP/1.1\r\n" + hostLine() + "Content-Length: 0, " +
           std::to_string(hidden.size()) + "\r\n\r\n" + hidden},
      {"a folded Content-Length", "POST /health HTTP/1.1\r\n" + hostLine() +
                                      "Content-Length: 0\r\n " + std::to_string(hidden.size()) +
                                      "\r\n\r\n" + hidden},
      {"a folded Host naming another site",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n attacker.example\r\n\r\n" + hidden},
      {"a header block starting with folding",
       "POST /health HTTP/1.1\r\n Transfer-Encoding: chunked\r\n" + hostLine() + "\r\n" + hidden},
      {"chunked twice", "POST /health HTTP/1.1\r\n" + hostLine() +
                            "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            chunkedEnd + hidden},
      {"a space before the colon",
       "POST /health HTTP/1.1\r\n" + hostLine() + "Content-Length : 0\r\n\r\n" + hidden},
  };
  for (const auto& a : attempts) {
    std::string all = roundTripAll(port, a.request, 3s);
    EXPECT_THAT(all, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n")) << a.name;
    // One reply only, and the connection is closed: the hidden request was never read.
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << a.name << "\n" << all;
  }
  // A coding that cannot be read leaves the body's end unknown: refused, never read as the
  // next request.
  for (std::string coding : {"gzip", "identity", "chunked, gzip", "gzip, chunked"}) {
    std::string all = roundTripAll(port,
                                   "POST /health HTTP/1.1\r\n" + hostLine() +
                                       "Transfer-Encoding: " + coding + "\r\n\r\n" + hidden,
                                   3s);
    EXPECT_THAT(all, ::testing::StartsWith("HTTP/1.1 501 Not Implemented\r\n")) << coding;
    EXPECT_THAT(all, ::testing::EndsWith("\r\n\r\nUnsupported transfer encoding")) << coding;
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << coding << "\n" << all;
  }
  // "chunked" in any case is read as chunks.
  std::string chunkedBody = "POST /health HTTP/1.1\r\n" + hostLine() +
                            "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
  EXPECT_EQ(roundTrip(port, chunkedBody).status, 200);
  // Identical repeated lengths are one length: the body is the body, and no more.
  std::string same =
      "POST /health HTTP/1.1\r\n" + hostLine() + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}";
  EXPECT_EQ(roundTrip(port, same).status, 200);
  EXPECT_THAT(agent->output(), Not(HasSubstr("printed")));
}

TEST_F(SecurityTest, ControlCharactersInPrinterNamesAreQuotedInLogAndReply) {
  const std::string own =
      "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nX-Quelvaro-Print: 1\r\n";
  struct Name {
    std::string json;    // the printer name as written in the JSON body
    std::string quoted;  // as the log line and the message show it
  };
  const Name names[] = {
      {R"(/dev/usb/lp0\r\n2031/01/01 00:00:00 printed 2 bytes to \"/dev/usb/lp0\")",
       R"("/dev/usb/lp0\r\n2031/01/01 00:00:00 printed 2 bytes to \"/dev/usb/lp0\"")"},
      {R"(/dev/usb/lp0\u0000)", R"("/dev/usb/lp0\x00")"},
      {R"(/dev/usb/lp1\nSet-Cookie: a=b)", R"("/dev/usb/lp1\nSet-Cookie: a=b")"},
      {R"(/dev/usb/lp\u00001)", R"("/dev/usb/lp\x001")"},
      {R"(\u001b[2J/dev/usb/lp0)", R"("\x1b[2J/dev/usb/lp0")"},
  };
  for (const auto& n : names) {
    for (std::string route : {"/print", "/test"}) {
      std::string body = "{\"printer\":\"" + n.json + "\"," + job + "}";
      RawReply r = roundTrip(port, request(port, "POST", route, own, body));
      EXPECT_EQ(r.status, 400) << n.json;
      EXPECT_THAT(r.body, HasSubstr("is not a USB printer on this computer")) << n.json;
      EXPECT_THAT(r.head, Not(HasSubstr("Set-Cookie"))) << n.json;
      std::string what = route == "/print" ? "print" : "test print";
      EXPECT_TRUE(
          agent->waitFor(what + " refused: printer " + n.quoted + " is not a USB printer", 2s))
          << n.json << "\n"
          << agent->output();
    }
  }
  // Every line of the log is one of the agent's own: no line was forged, nothing raw got in.
  static const std::regex ownLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\r\x00\x1b]*$)");
  std::istringstream lines(agent->output());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, ownLine)) << line;
    EXPECT_THAT(line, Not(::testing::StartsWith("2031/"))) << line;
  }
  std::optional<std::string> file = readFile(logdir.path() + "/print-agent.log");
  ASSERT_TRUE(file.has_value());
  EXPECT_THAT(*file, Not(HasSubstr("\n2031/")));
  EXPECT_EQ(file->find('\0'), std::string::npos);
}

TEST_F(SecurityTest, NamesThatLeadOutOfTheUsbDirectoryAreRefused) {
  TempDir outside;
  const std::string decoy = outside.path() + "/decoy";
  int made = open(decoy.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);  // a job would grow it
  ASSERT_GE(made, 0);
  close(made);
  ASSERT_EQ(symlink(decoy.c_str(), "/dev/usb/lp5"), 0);
  ASSERT_EQ(symlink("/dev/usb/lp6", "/dev/usb/lp7"), 0);  // a chain that ends outside
  ASSERT_EQ(symlink(decoy.c_str(), "/dev/usb/lp6"), 0);
  ASSERT_EQ(mkdir("/dev/usb/lp9", 0755), 0);
  ASSERT_EQ(symlink(decoy.c_str(), "/dev/usb/lp9/0"), 0);
  const std::string own =
      "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nX-Quelvaro-Print: 1\r\n";
  const std::string names[] = {
      "/dev/usb/../../" + decoy.substr(1),
      "/dev/usb/lp0/../../.." + decoy,
      decoy,
      "/dev/usb/lp5",
      "/dev/usb/lp7",
      "/dev/usb/lp9/0",
      "/dev/usb/lp9/..",
      "/dev/usb/lp0/",
      "/dev/usb/./lp1/../lp5",
      "/dev/null",
      "/dev/usb",
      "lp0",
  };
  for (const auto& name : names) {
    for (std::string route : {"/print", "/test"}) {
      RawReply r = roundTrip(
          port, request(port, "POST", route, own, "{\"printer\":\"" + name + "\"," + job + "}"));
      EXPECT_EQ(r.status, 400) << route << " " << name << "\n" << r.body;
      EXPECT_THAT(r.body, HasSubstr("is not a USB printer on this computer")) << name;
    }
  }
  // A name that cleans up to a real printer but is not as discovery lists it is refused too,
  // with the not-present answer.
  RawReply unclean = roundTrip(port, request(port, "POST", "/print", own,
                                             "{\"printer\":\"/dev/usb/../usb/lp0\"," + job + "}"));
  EXPECT_EQ(unclean.status, 503);
  struct stat st {};
  ASSERT_EQ(stat(decoy.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
