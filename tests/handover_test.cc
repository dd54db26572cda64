/*
 * Tests how listenLoopback handles a loopback port that is already taken. A probe asks whether
 * another copy of the agent answers there. If none does, the first bind error is returned; if one
 * does, the call stands by, pausing and retrying until the port comes free. Handover carries the
 * probe, the retry interval and the pause as replaceable members, so the tests drive this loop
 * without real waiting or a real agent. Log lines are captured through processLog's stderr, and
 * the last test feeds canned /health replies to agentServing to show which count as the agent.
 */
#include "handover.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log.h"
#include "canned_server.h"

using namespace qpa;
using namespace qpa::base;

namespace {

using ::testing::HasSubstr;

// Captures what the process log writes while it lives.
class CapturedLog {
 public:
  // Points the process log at an unnamed temporary file. The destructor restores standard error
  // before closing that file, so later logging does not go to a closed descriptor.
  CapturedLog() : file_(std::tmpfile()) { processLog().setStderr(fileno(file_)); }
  ~CapturedLog() {
    processLog().setStderr(STDERR_FILENO);
    std::fclose(file_);
  }
  std::string text() {
    std::string out;
    // Rewinds first, so the read returns everything the log has written so far.
    std::rewind(file_);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // Resumes one past each hit, so overlapping matches count too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Holds a loopback port with a listening socket of its own.
class PortHolder {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free port, read back with getsockname,
  // so tests do not collide over a fixed number.
  PortHolder() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 4);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~PortHolder() { release(); }
  // Closing the socket frees the port, which is how the tests stand for the other copy going away.
  // Because fd_ becomes -1, a second call does nothing.
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

TEST(HandoverTest, AStrangerOnThePortGivesTheFirstBindErrorAfterOneProbe) {
  PortHolder holder;
  CapturedLog log;
  int probes = 0;
  // The probe says no agent is there, so listenLoopback must give up with the bind error after one
  // probe, without pausing or logging.
  Handover h{.agentServingFunc = [&](std::string_view) { return ++probes, false; },
             .pause = [](auto) { FAIL() << "no pause expected"; }};
  auto fd = listenLoopback(holder.address(), h);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(),
            "listen tcp " + holder.address() + ": bind: address already in use");
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(log.text(), "");
}

TEST(HandoverTest, StandsByWhileTheAgentAnswersAndLogsEveryThirtiethAttempt) {
  PortHolder holder;
  CapturedLog log;
  int pauses = 0;
  Handover h{.agentServingFunc = [](std::string_view) { return true; },
             .standbyRetry = std::chrono::milliseconds(10000),
             .pause =
                 [&](std::chrono::milliseconds d) {
                   EXPECT_EQ(d, std::chrono::milliseconds(10000));
                   if (++pauses == 31) holder.release();  // the other copy goes after 31 attempts
                 }};
  auto fd = listenLoopback(holder.address(), h);
  ASSERT_TRUE(fd) << fd.error().message();
  close(*fd);
  std::string text = log.text();
  // Thirty-one attempts fail before the port comes free. The stand-by line therefore appears on
  // the first and the thirty-first attempt, two in all, then one take-over line follows.
  EXPECT_EQ(countOf(text, "another copy of the agent is already serving " + holder.address() +
                              " for this machine, standing by\n"),
            2);
  EXPECT_EQ(countOf(text, "the other copy stopped; serving on " + holder.address() + "\n"), 1);
}

TEST(HandoverTest, APortFreedBeforeTheProbeIsTakenAtOnceWithTheTakeOverLine) {
  PortHolder holder;
  CapturedLog log;
  // The probe frees the port itself, so the retry right after it binds and logs the take-over line
  // with no pause. The pause is left empty, and an empty std::function throws if called.
  Handover h{.agentServingFunc =
                 [&](std::string_view) {
                   holder.release();
                   return false;
                 },
             .pause = {}};
  auto fd = listenLoopback(holder.address(), h);
  ASSERT_TRUE(fd);
  close(*fd);
  EXPECT_THAT(log.text(), HasSubstr("the other copy stopped; serving on " + holder.address()));
}

TEST(HandoverTest, BindErrorsReadAsTheNetworkLibrarysWords) {
  // Ports outside the valid range are refused with the address echoed in the message. Port 0 binds
  // to a free port.
  EXPECT_EQ(bindLoopback("127.0.0.1:99999").error().message(),
            "listen tcp: address 127.0.0.1:99999: invalid port");
  EXPECT_EQ(bindLoopback("127.0.0.1:-1").error().message(),
            "listen tcp: address 127.0.0.1:-1: invalid port");
  auto fd = bindLoopback("127.0.0.1:0");
  ASSERT_TRUE(fd);
  close(*fd);
}

TEST(HandoverTest, TheProbeKnowsTheAgentByItsHealthReply) {
  struct Case {
    std::string name;
    std::string reply;
    bool agent;
  };
  // By these cases, the body must be a JSON object whose status key, matched in any case, holds
  // exactly "ok" and whose version is a non-empty string. The status code and any text after the
  // object are ignored. A value lying past the first 4096 bytes is not seen.
  const Case cases[] = {
      {"health",
       cannedReply(200, R"({"platform":"linux","status":"ok","version":"0.8.0"})"
                        "\n"),
       true},
      {"any status code", cannedReply(500, R"({"status":"ok","version":"9"})"), true},
      {"keys in other case", cannedReply(200, R"({"Status":"ok","VERSION":"1"})"), true},
      {"trailing text ignored", cannedReply(200, R"({"status":"ok","version":"1"} garbage)"), true},
      {"empty version", cannedReply(200, R"({"status":"ok","version":""})"), false},
      {"status OK", cannedReply(200, R"({"status":"OK","version":"1"})"), false},
      {"null", cannedReply(200, "null"), false},
      {"array", cannedReply(200, R"([{"status":"ok","version":"1"}])"), false},
      {"number version", cannedReply(200, R"({"status":"ok","version":1})"), false},
      {"not JSON", cannedReply(200, "<html>hello</html>"), false},
      {"empty body", cannedReply(200, ""), false},
      {"value past 4096 bytes",
       cannedReply(200,
                   R"({"pad":")" + std::string(5000, 'x') + R"(","status":"ok","version":"1"})"),
       false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", false},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, since each one answers a single connection.
    CannedServer server(c.reply);
    EXPECT_EQ(agentServing(server.address()), c.agent) << c.name;
  }
}

}  // namespace
