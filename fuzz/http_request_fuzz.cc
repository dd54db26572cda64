// Whole requests through the agent's HTTP server and routes, over a socketpair: the input is
// the byte stream a client sends (any number of requests), then the client's half-close. The
// agent's printer is /dev/null and /dev/usb is left as it is, so no device is ever written.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "agent.h"
#include "base/log.h"
#include "fuzz_check.h"

using namespace qpa;
using namespace qpa::base;

namespace {

struct World {
  World() {
    // The log lines of thousands of requests are of no use here.
    processLog().setStderr(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    options.device = "/dev/null";
    options.origin = "https://hmis.quelvaro.org";
  }
  Options options;
  Agent agent{options};
  http::Server server{agentRoutes(agent)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  std::string reply;
  std::thread client([&, fd = fds[1]] {
    const char* p = reinterpret_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
      ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server closed its end
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  world.server.serveConnection(fds[0]);
  client.join();
  // Every reply the server wrote is a whole HTTP/1.1 response.
  FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1.1 "));
  return 0;
}
