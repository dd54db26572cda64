/*
 * Checks that through agentRoutes only a request that reaches a route marks activity. exchange
 * serves the requests over a socket pair on a second thread and returns the raw replies. Each case
 * then compares the first status line, checks whether lastActivity was stamped, and checks that
 * exactly one wake is pending when activity is expected.
 */
#include "agent.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace qpa;

namespace {

// Sends `requests` down one connection to the agent's routes and gives back all of what comes
// back until the server closes it (the last request asks it to).
std::string exchange(Agent& agent, const std::string& requests) {
  http::Server server(agentRoutes(agent));
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The server works on its own thread so that this thread can write every request first and then
  // read the replies until the server closes its side.
  std::thread serving([&server, fd = fds[1]] { server.serveConnection(fd); });
  EXPECT_EQ(::write(fds[0], requests.data(), requests.size()),
            static_cast<ssize_t>(requests.size()));
  std::string got;
  char chunk[4096];
  // The loop ends at end of file, once the server has closed the connection after the "Connection:
  // close" request, or on a read error.
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
    got.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  serving.join();
  return got;
}

TEST(AgentRoutesTest, ARequestThatReachesARouteCountsAsActivity) {
  struct Case {
    const char* name;
    std::string requests;
    std::string firstStatusLine;
    bool activity;
  };
  const std::string last = "Connection: close\r\n\r\n";
  const Case cases[] = {
      {"refused for its host", "OPTIONS /health HTTP/1.1\r\nHost: 192.168.1.10:9110\r\n" + last,
       "HTTP/1.1 403 Forbidden\r\n", false},
      {"redirected before any route", "GET //health HTTP/1.1\r\nHost: 127.0.0.1:9110\r\n" + last,
       "HTTP/1.1 301 Moved Permanently\r\n", false},
      {"a preflight", "OPTIONS /health HTTP/1.1\r\nHost: 127.0.0.1:9110\r\n" + last,
       "HTTP/1.1 200 OK\r\n", true},
      // Two requests leave one wake.
      {"two requests",
       "GET /app.css HTTP/1.1\r\nHost: localhost\r\n\r\nGET /app.css HTTP/1.1\r\nHost: "
       "localhost\r\n" +
           last,
       "HTTP/1.1 200 OK\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Options options;
    Agent agent(options);
    std::string got = exchange(agent, c.requests);
    EXPECT_TRUE(got.starts_with(c.firstStatusLine)) << got;
    // A stamp above zero means some request reached a route; refused and redirected requests leave
    // it at zero.
    EXPECT_EQ(agent.activity.lastActivity.load() > 0, c.activity);
    // The second tryTake shows that the two pipelined requests left one wake, not two, because
    // offers collapse.
    EXPECT_EQ(agent.activity.activityWake.tryTake(), c.activity);
    EXPECT_FALSE(agent.activity.activityWake.tryTake());
  }
}

}  // namespace
