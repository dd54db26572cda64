#include "service/health_probe.h"

#include <gtest/gtest.h>

#include <string>

#include "canned_server.h"

using namespace qpa::service;

namespace {

// The two checks read the same reply differently: the health wait only asks for status 200,
// the hand-over asks for the agent's own record, whatever the status.
TEST(HealthProbeTest, EachCheckAsksItsOwnQuestionOfTheSameReply) {
  const std::string agentBody = R"({"platform":"linux","status":"ok","version":"0.8.0"})"
                                "\n";
  struct Case {
    std::string name;
    std::string reply;
    bool statusOk;
    bool agentReply;
  } cases[] = {
      {"the agent", cannedReply(200, agentBody), true, true},
      {"the agent answering another status", cannedReply(503, agentBody), false, true},
      {"a stranger answering 200", cannedReply(200, "<html>hello</html>"), true, false},
      {"a stranger answering 200 with an empty body", cannedReply(200, ""), true, false},
      {"a stranger answering 404", cannedReply(404, "not found"), false, false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      CannedServer server(c.reply);
      EXPECT_EQ(probeHealth(server.address(), HealthCheck::statusOk), c.statusOk);
    }
    {
      CannedServer server(c.reply);
      EXPECT_EQ(probeHealth(server.address(), HealthCheck::agentReply), c.agentReply);
    }
  }
}

TEST(HealthProbeTest, NothingListeningIsNoAnswer) {
  std::string address;
  { address = CannedServer("").address(); }  // the port is free again once the server is gone
  EXPECT_FALSE(probeHealth(address, HealthCheck::statusOk));
  EXPECT_FALSE(probeHealth(address, HealthCheck::agentReply));
}

}  // namespace
