#include "http/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>

using namespace qpa;
using namespace qpa::base;
using namespace qpa::http;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short time-outs, in the order the server's defaults have them.
http::ServerSettings quickSettings() {
  http::ServerSettings settings;
  settings.readHeaderTimeout = 300ms;
  settings.readTimeout = 400ms;
  settings.writeTimeout = 800ms;
  settings.idleTimeout = 300ms;
  return settings;
}

// Answers after `delay`; reads the body first when there is one and says how that ended.
http::Handler slowHandler(std::chrono::milliseconds delay) {
  return [delay](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    std::string said = "done";
    if (req.method == "POST") {
      http::BodyEnd end = co_await req.body->read([](std::string_view) { return true; });
      said = end == http::BodyEnd::complete ? "body read" : "body failed";
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    res.write(said);
  };
}

// What the client end of the connection receives until the server closes it (or 5 s pass).
struct Received {
  std::string bytes;
  bool closed = false;
};

Received exchange(http::Server& server, const std::string& request) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread serving([&server, fd = fds[1]] { server.serveConnection(fd); });
  EXPECT_EQ(::write(fds[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  Received got;
  for (auto until = Clock::now() + 5s; Clock::now() < until;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) {
      got.closed = true;
      break;
    }
    got.bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  serving.join();
  return got;
}

Received serve(std::chrono::milliseconds delay, const std::string& request) {
  http::Server server({{"/", slowHandler(delay)}}, quickSettings());
  return exchange(server, request);
}

TEST(ServerTimeOutTest, EachLimitEndsTheConnectionAsItShould) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    std::string request;
    std::string reply;  // the body that arrives; empty: no reply at all
  };
  const std::string get = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const Case cases[] = {
      // Then the idle time-out closes the kept-alive connection.
      {"answered in time", 0ms, get, "done"},
      {"answered after the write time-out: cut off", 1100ms, get, ""},
      {"header block never finished", 0ms, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
      // The handler's read fails at the read time-out; its answer still goes out.
      {"body stalls", 0ms, "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{}",
       "body failed"},
      {"body complete", 0ms, "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}",
       "body read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received got = serve(c.delay, c.request);
    EXPECT_TRUE(got.closed);
    if (c.reply.empty()) {
      EXPECT_EQ(got.bytes, "");
    } else {
      EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << got.bytes;
      EXPECT_TRUE(got.bytes.ends_with("\r\n\r\n" + c.reply)) << got.bytes;
    }
  }
}

TEST(ServerChunkTest, ChunkFramingIsBoundedAndTheConnectionClosesPastIt) {
  struct Case {
    const char* name;
    std::string chunks;  // what follows the header block
    std::string reply;
  };
  const std::string head =
      "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk-size line of exactly `size` bytes before its CRLF.
  auto line = [](std::size_t size) { return "2;" + std::string(size - 2, 'e') + "\r\n{}\r\n"; };
  const std::string end = "0\r\n\r\n";
  const Case cases[] = {
      {"a 4096-byte line", line(4096) + end, "body read"},
      {"a 4096-byte line after a chunk", "1\r\n{\r\n" + line(4096) + end, "body read"},
      {"a 4097-byte line", line(4097) + end, "body failed"},
      {"a 4097-byte last-chunk line", "0;" + std::string(4095, 'e') + "\r\n\r\n", "body failed"},
      {"a line that never ends", "2;" + std::string(20000, 'e'), "body failed"},
      // The trailer fields after the last chunk are bounded like a header block, not a line.
      {"trailer fields of 40000 bytes",
       "2\r\n{}\r\n0\r\nX-Trailer: " + std::string(40000, 't') + "\r\n\r\n", "body read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received got = serve(0ms, head + c.chunks);
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << got.bytes;
    EXPECT_TRUE(got.bytes.ends_with("\r\n\r\n" + c.reply)) << got.bytes;
    // A failed body is never taken for more requests: the connection closes after the reply.
    if (c.reply == "body failed") {
      EXPECT_NE(got.bytes.find("Connection: close\r\n"), std::string::npos) << got.bytes;
    }
  }
}

// Notes that it ran, reads the body and says how that ended.
http::Handler readingHandler(std::atomic<int>& runs) {
  return [&runs](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    ++runs;
    http::BodyEnd end = co_await req.body->read([](std::string_view) { return true; });
    res.write(end == http::BodyEnd::complete   ? "body read"
              : end == http::BodyEnd::tooLarge ? "body too large"
                                               : "body failed");
  };
}

TEST(ServerHostTest, OnlyARequestAddressedToLoopbackReachesItsRoute) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // the whole of what arrives
    bool ran;
  };
  const std::string refused =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 56\r\n";
  const std::string because = "\r\nthis agent only answers requests addressed to 127.0.0.1\n";
  const Case cases[] = {
      {"a LAN address", "GET /x HTTP/1.1\r\nHost: 192.168.1.10:9110\r\n\r\n", refused + because,
       false},
      {"an absolute target names the host",
       "GET http://example.com/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", refused + because, false},
      {"HTTP/1.0 without Host: the empty host", "GET /x HTTP/1.0\r\n\r\n",
       refused + "Connection: close\r\n" + because, false},
      // The client waits to be asked for its body, and is not: nothing of it is read, and the
      // connection that still holds it closes.
      {"a body waiting for 100 Continue",
       "POST /x HTTP/1.1\r\nHost: 10.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       refused + "Connection: close\r\n" + because, false},
      // These are answered before any route, whatever the host.
      {"an unclean path", "POST //x HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", false},
      {"the server-wide OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"loopback", "GET /x HTTP/1.1\r\nHost: [::1]:9110\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nbody read", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    http::Server server({{"/", readingHandler(runs)}}, quickSettings());
    Received got = exchange(server, c.request);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, c.reply);
    EXPECT_EQ(runs, c.ran ? 1 : 0);
  }
}

TEST(ServerBodyLimitTest, AHandlerReadsNoMoreThanTheLimitAndTheConnectionClosesPastIt) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // the whole of what arrives
  };
  const std::string post = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Case cases[] = {
      {"exactly the limit", post + "Content-Length: 10\r\n\r\n0123456789",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nbody read"},
      {"one byte more", post + "Content-Length: 11\r\n\r\n0123456789a",
       "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nbody too large"},
      {"chunked past the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n6789ab\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nbody too large"},
      // Refused as declared: the client is never asked for the body.
      {"declared past the limit", post + "Expect: 100-continue\r\nContent-Length: 11\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nbody too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    http::ServerSettings settings = quickSettings();
    settings.bodyLimit = 10;
    http::Server server({{"/", readingHandler(runs)}}, settings);
    Received got = exchange(server, c.request);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, c.reply);
  }
}

// Works for up to `work` after reading the body and watching its caller, and notes in `sawGone`
// whether the first request's caller was seen gone by then (its work ends as soon as it is).
http::Handler watchingHandler(std::chrono::milliseconds work, std::atomic<int>& sawGone) {
  return [work, &sawGone](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    co_await req.body->read([](std::string_view) { return true; });
    std::shared_ptr<const http::CallerPresence> caller = req.watchCaller();
    EXPECT_EQ(req.watchCaller(), caller);  // one presence per request
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (auto until = Clock::now() + work; Clock::now() < until && !caller->gone();) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    int unset = -1;
    sawGone.compare_exchange_strong(unset, caller->gone() ? 1 : 0);
    res.write("done");
  };
}

TEST(ServerCallerTest, ACallerCountsAsGoneOnceItHangsUpOrItsReplyIsDue) {
  enum class Client { waits, hangsUp, closes, sendsTheNextRequest };
  struct Case {
    const char* name;
    std::chrono::milliseconds work;
    Client client;
    bool gone;
  };
  const Case cases[] = {
      {"the caller waits for its reply", 300ms, Client::waits, false},
      {"the caller ends its stream", 3000ms, Client::hangsUp, true},
      {"the caller closes the connection", 3000ms, Client::closes, true},
      // The write time-out (800 ms from the header block) passes: the reply would be cut off.
      {"the reply's deadline passes", 3000ms, Client::waits, true},
      {"the caller has sent its next request", 300ms, Client::sendsTheNextRequest, false},
  };
  const std::string post = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> sawGone{-1};
    http::Server server({{"/", watchingHandler(c.work, sawGone)}}, quickSettings());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread serving([&server, fd = fds[1]] { server.serveConnection(fd); });
    ASSERT_EQ(::write(fds[0], post.data(), post.size()), static_cast<ssize_t>(post.size()));
    std::this_thread::sleep_for(100ms);  // the handler is at work
    if (c.client == Client::hangsUp) ::shutdown(fds[0], SHUT_WR);
    if (c.client == Client::closes) ::close(fds[0]);
    if (c.client == Client::sendsTheNextRequest) {
      ASSERT_EQ(::write(fds[0], post.data(), post.size()), static_cast<ssize_t>(post.size()));
    }
    const auto start = Clock::now();
    while (sawGone == -1 && Clock::now() - start < 5s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sawGone, c.gone ? 1 : 0);
    if (c.client != Client::closes) ::close(fds[0]);
    serving.join();
  }
}

}  // namespace
