#include "handover.h"

#include "http/client.h"
#include "http/types.h"
#include "base/log.h"
#include "http/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/stream_parser.hpp>

#include <cerrno>
#include <charconv>
#include <string>
#include <thread>

namespace qpa {

namespace {

constexpr std::chrono::milliseconds probeTimeout{2000};
constexpr std::size_t probeBodyLimit = 4096;
constexpr int standbyLogPeriod = 30;

// Reads the first JSON value of a /health reply; false unless it is an object (or null) whose
// "status" and "version" are strings or null. Keys match exactly or without regard to case.
bool readProbeReply(std::string_view body, std::string& status, std::string& version) {
  boost::json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (ec) return false;
  if (!parser.done()) {
    // The body ended (or the limit was reached) inside the value.
    if (body.size() >= probeBodyLimit) return false;
    parser.finish(ec);
    if (ec) return false;
  }
  boost::json::value value = parser.release();
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (std::string_view field : {"status", "version"}) {
    std::string& dest = field == "status" ? status : version;
    const boost::json::value* chosen = value.as_object().if_contains(field);
    if (chosen == nullptr) {
      for (const auto& [key, v] : value.as_object()) {
        if (http::equalFold(key, field)) chosen = &v;
      }
    }
    if (chosen == nullptr || chosen->is_null()) continue;
    if (!chosen->is_string()) return false;
    dest = std::string(chosen->as_string());
  }
  return true;
}

}  // namespace

base::Result<int> bindLoopback(std::string_view address) {
  auto parts = http::splitHostPort(address);
  std::int64_t port = -1;
  if (parts) {
    auto [end, err] = std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), port);
    if (err != std::errc() || end != parts->port.data() + parts->port.size()) port = -1;
  }
  if (!parts || port < 0 || port > 65535) {
    return base::fail("listen tcp: address " + std::string(address) + ": invalid port");
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, std::string(parts->host).c_str(), &sa.sin_addr) != 1) {
    return base::fail("listen tcp: address " + std::string(address) + ": no suitable address");
  }
  std::string prefix = "listen tcp " + std::string(address) + ": ";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::system(prefix + "socket: " + base::sysReason(errno), errno));
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    close(fd);
    return base::fail(base::Error::system(prefix + "bind: " + base::sysReason(err), err));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return base::fail(base::Error::system(prefix + "listen: " + base::sysReason(err), err));
  }
  return fd;
}

bool agentServing(std::string_view address) {
  auto reply = http::httpGet(address, "/health", probeTimeout, probeBodyLimit);
  if (!reply) return false;
  std::string status, version;
  if (!readProbeReply(reply->body, status, version)) return false;
  return status == "ok" && !version.empty();
}

base::Result<int> listenLoopback(std::string_view address, const Handover& handover) {
  bool stoodBy = false;
  for (long attempt = 0;; ++attempt) {
    auto fd = bindLoopback(address);
    if (fd) {
      if (stoodBy) base::logLine("the other copy stopped; serving on {}", address);
      return fd;
    }
    if (!handover.agentServingFunc(address)) {
      auto again = bindLoopback(address);
      if (!again) return fd;  // the first error
      base::logLine("the other copy stopped; serving on {}", address);
      return again;
    }
    if (attempt % standbyLogPeriod == 0) {
      base::logLine("another copy of the agent is already serving {} for this machine, standing by", address);
    }
    if (handover.pause) handover.pause(handover.standbyRetry);
    else std::this_thread::sleep_for(handover.standbyRetry);
    stoodBy = true;
  }
}

}  // namespace qpa
