// The agent as a process: start-up lines, the command line's exits, and the HTTP server's
// guards, routing, limits and time-outs as a client on loopback sees them.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <sstream>

#include "agent_process.h"

namespace {

using ::testing::HasSubstr;

const std::string defaultOrigins = "https://hmis.quelvaro.org,https://app.quelvaro.org";

// The messages of the log lines in `text`, each checked for the date-and-time prefix.
std::vector<std::string> messages(const std::string& text) {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, prefix)) << line;
    out.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return out;
}

class AgentTest : public ::testing::Test {
 protected:
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-port", std::to_string(port), "-logdir", logdir.path()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  void start(std::vector<std::string> extra = {}) {
    agent = std::make_unique<AgentProcess>(args(std::move(extra)));
    ASSERT_TRUE(agent->waitListening()) << agent->output();
  }

  TempDir logdir;
  int port = freePort();
  std::unique_ptr<AgentProcess> agent;
};

TEST_F(AgentTest, StartUpLogsItsLinesInOrderToStandardErrorAndTheFile) {
  start();
  ASSERT_TRUE(agent->waitFor("cross-origin printing allowed for")) << agent->output();
  std::string address = "127.0.0.1:" + std::to_string(port);
  std::string logPath = logdir.path() + "/print-agent.log";
  std::vector<std::string> expected = {
      "logging to " + logPath,
      "Quelvaro Print Agent v0.8.0 (linux)",
      "listening on http://" + address,
      "open http://" + address + " in a browser for the status page",
      "cross-origin printing allowed for: " + defaultOrigins,
  };
  EXPECT_EQ(messages(agent->output()), expected);
  EXPECT_EQ(messages(readFile(logPath).value_or("")), expected);
}

TEST_F(AgentTest, AnEmptyOriginLeavesOutTheOriginLine) {
  start({"-origin="});
  ASSERT_TRUE(agent->waitFor("for the status page"));
  // The origin line would follow at once; a request round trip gives it time to appear.
  EXPECT_EQ(roundTrip(port, request(port, "GET", "/health")).status, 200);
  EXPECT_THAT(agent->output(), ::testing::Not(HasSubstr("cross-origin")));
}

TEST(CommandLineTest, ParseFailuresAndHelpExitBeforeTheLogIsSetUp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       2,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-nope=1"}, 2, "flag provided but not defined: -nope"},
      {{"-port"}, 2, "flag needs an argument: -port"},
      {{"---port=1"}, 2, "bad flag syntax: ---port=1"},
      {{"-h"}, 0, std::string("Usage of ") + QPA_AGENT_PATH + ":"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string logdir = dir.path() + "/logs";
    std::vector<std::string> args = {"-logdir", logdir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = runAgent(args);
    EXPECT_EQ(r.status, c.status) << c.firstLine;
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.firstLine);
    EXPECT_THAT(
        r.output,
        HasSubstr("  -port int\n    \tport to listen on (127.0.0.1 only) (default 9110)\n"));
    EXPECT_FALSE(std::filesystem::exists(logdir)) << c.firstLine;
  }
}

TEST_F(AgentTest, GuardsAndRoutingAnswerAsSpecified) {
  start();
  std::string host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;      // exact when not "*"
    std::string location;  // expected Location, when not empty
  };
  auto get = [&](std::string target, std::string hostLine) {
    return "GET " + target + " HTTP/1.1\r\n" + hostLine + "\r\n";
  };
  const std::string hostLine = "Host: " + host + "\r\n";
  const std::string refused = "this agent only answers requests addressed to 127.0.0.1\n";
  const Case cases[] = {
      {"LAN host", get("/health", "Host: 192.168.1.10:9110\r\n"), 403, refused, ""},
      {"other name", get("/health", "Host: example.com\r\n"), 403, refused, ""},
      {"trailing dot", get("/health", "Host: localhost.\r\n"), 403, refused, ""},
      {"short form", get("/health", "Host: 127.1\r\n"), 403, refused, ""},
      {"localhost", get("/printers", "Host: LOCALHOST:1\r\n"), 200, "[]\n", ""},
      {"ipv6", get("/printers", "Host: [::1]:9110\r\n"), 200, "[]\n", ""},
      {"absolute target wins", "GET http://10.0.0.1/printers HTTP/1.1\r\n" + hostLine + "\r\n", 403,
       refused, ""},
      {"doubled slash", get("//health", "Host: 10.0.0.1\r\n"), 301,
       "<a href=\"/health\">Moved Permanently</a>.\n\n", "/health"},
      {"dot segment keeps query", get("/./health?x=1", hostLine), 301, "*", "/health?x=1"},
      {"dot-dot keeps slash", get("/a/../print/", hostLine), 301, "*", "/print/"},
      {"markup in a redirect", get("//a\"<b>", hostLine), 301,
       "<a href=\"/a&#34;&lt;b&gt;\">Moved Permanently</a>.\n\n", "/a\"<b>"},
      {"long redirect", get("//" + std::string(100000, 'x'), hostLine), 301, "*",
       std::string(1, '/').append(100000, 'x')},
      {"trailing slash", get("/health/", hostLine), 404, "404 page not found\n", ""},
      {"unknown path", get("/favicon.ico", hostLine), 404, "404 page not found\n", ""},
      {"encoded letter", get("/%70rinters", hostLine), 200, "[]\n", ""},
      {"query ignored", get("/printers?x=%zz", hostLine), 200, "[]\n", ""},
      {"bad escape", get("/printers%zz", hostLine), 400, "400 Bad Request", ""},
      {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", 403, refused, ""},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header", ""},
      {"two Hosts", get("/health", hostLine + hostLine), 400,
       "400 Bad Request: too many Host headers", ""},
      {"malformed Host", get("/health", "Host: 127.0.0.1/x\r\n"), 400,
       "400 Bad Request: malformed Host header", ""},
      {"not HTTP", "HELLO\r\n\r\n", 400, "400 Bad Request", ""},
      {"server-wide OPTIONS", "OPTIONS * HTTP/1.1\r\n" + hostLine + "\r\n", 200, "", ""},
  };
  for (const auto& c : cases) {
    RawReply r = roundTrip(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.header("Location"), c.location) << c.name;
    }
    if (c.status == 403 || c.status == 404) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
    }
    if (c.status == 400) {
      EXPECT_TRUE(r.closedByServer) << c.name;
    }
  }
}

TEST_F(AgentTest, HeaderBlockBeyondTheLimitGets431) {
  start();
  std::string big(1052672, 'a');
  RawReply r = roundTrip(port, request(port, "GET", "/health", "X-Big: " + big + "\r\n"));
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(r.closedByServer);
  // A large header block within the limit is served.
  std::string fits(1000000, 'a');
  EXPECT_EQ(roundTrip(port, request(port, "GET", "/health", "X-Big: " + fits + "\r\n")).status,
            200);
}

TEST_F(AgentTest, KeepAliveServesPipelinedRequestsInTurn) {
  start();
  std::string two = request(port, "GET", "/printers") +
                    request(port, "GET", "/setup-script", "Connection: close\r\n");
  std::string all = roundTripAll(port, two);
  size_t first = all.find("HTTP/1.1 200 OK\r\n");
  size_t second = all.find("HTTP/1.1 404 Not Found\r\n");
  ASSERT_NE(first, std::string::npos) << all;
  ASSERT_NE(second, std::string::npos) << all;
  EXPECT_LT(first, second);
  EXPECT_THAT(all.substr(second), HasSubstr("Connection: close\r\n"));
}

TEST_F(AgentTest, AClientThatStallsInItsHeaderIsDroppedAfterFiveSeconds) {
  start();
  auto begin = std::chrono::steady_clock::now();
  RawReply r = roundTrip(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 15s);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.closedByServer);
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
  // The agent goes on serving.
  EXPECT_EQ(roundTrip(port, request(port, "GET", "/health")).status, 200);
}

TEST_F(AgentTest, ASecondCopyStandsByAndTakesOverWhenTheFirstGoes) {
  start();
  TempDir otherLogs;
  AgentProcess second({"-port", std::to_string(port), "-logdir", otherLogs.path()});
  std::string address = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(second.waitFor("another copy of the agent is already serving " + address +
                             " for this machine, standing by"))
      << second.output();
  EXPECT_THAT(second.output(), HasSubstr("Quelvaro Print Agent v0.8.0 (linux)"));
  EXPECT_THAT(second.output(), ::testing::Not(HasSubstr("listening on")));
  agent->kill();
  agent->waitExit();
  ASSERT_TRUE(second.waitFor("the other copy stopped; serving on " + address, 15s))
      << second.output();
  ASSERT_TRUE(second.waitListening());
  EXPECT_EQ(roundTrip(port, request(port, "GET", "/health")).status, 200);
}

TEST_F(AgentTest, APortHeldByAnotherProgramFailsAtOnce) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  // The stranger accepts connections but never answers: the probe gives up after its 2 s.
  RunResult r = runAgent(args(), 10s);
  close(fd);
  std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("cannot listen on " + address + ": listen tcp " + address +
                                  ": bind: address already in use\n"));
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("standing by")));
}

TEST_F(AgentTest, AnInvalidPortFailsWithTheAddressError) {
  RunResult r = runAgent({"-port", "99999", "-logdir", logdir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.output,
      HasSubstr(
          "cannot listen on 127.0.0.1:99999: listen tcp: address 127.0.0.1:99999: invalid port\n"));
}

}  // namespace

namespace {

TEST_F(AgentTest, ABodyThatStallsFailsTheHandlersReadAfterThirtySeconds) {
  start();
  std::string origin =
      "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nX-Quelvaro-Print: 1\r\n";
  std::string head = "POST /print HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                     origin + "Content-Length: 100\r\n\r\n{\"printer\":";
  // At the same time, a body whose JSON value is whole but which stalls before its declared end:
  // it is refused too, not printed.
  std::string whole = "POST /print HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                      origin + "Content-Length: 100\r\n\r\n{\"dataBase64\":\"aGk=\"}";
  auto stalledWhole = std::async(std::launch::async, [&] { return roundTrip(port, whole, 45s); });
  auto begin = std::chrono::steady_clock::now();
  RawReply r = roundTrip(port, head, 45s);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"invalid JSON body\"}\n");
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 35s);
  RawReply w = stalledWhole.get();
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"request body did not arrive in full\"}\n");
  EXPECT_THAT(agent->output(), ::testing::Not(HasSubstr("printed")));
}

}  // namespace
