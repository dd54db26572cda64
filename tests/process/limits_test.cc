// The limits a client cannot push past, against the real agent: bodies are taken only whole and
// within the cap, chunk-size lines are short, caller text in the log and in replies is cut and
// the log rotates while running, the bytes of queued jobs are bounded, and descriptors and
// memory recover from a burst of connections.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "agent_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Sanitizer builds hold freed memory in quarantine and map shadow memory: resident figures say
// nothing about the agent there, so only the behaviour around them is checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool residentFiguresHold = false;
#else
constexpr bool residentFiguresHold = true;
#endif

constexpr std::size_t bodyCap = 8388608;
const std::string tooLarge = "{\"error\":\"request body is larger than the 8388608 byte limit\"}\n";
const std::string incomplete = "{\"error\":\"request body did not arrive in full\"}\n";

// The agent's resident set in KiB ("VmRSS") or its peak ("VmHWM").
long memoryKiB(pid_t pid, std::string_view field = "VmRSS:") {
  auto status = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  std::size_t at = status->find(field);
  return at == std::string::npos ? 0 : std::atol(status->c_str() + at + field.size());
}

// Sends `data` on a fresh connection, half-closes when told, and reads until the server closes
// the connection or `timeout` passes, sending and reading side by side so that a server that
// answers early and stops reading is still heard.
struct Exchange {
  std::string received;
  bool closed = false;  // the server closed before the time-out
};
Exchange exchange(int port, std::string_view data, bool halfClose,
                  std::chrono::milliseconds timeout = 5s) {
  Exchange out;
  int fd = connectLoopback(port);
  if (fd < 0) return out;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  bool sending = true;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (sending && sent == data.size()) {
      sending = false;
      if (halfClose) ::shutdown(fd, SHUT_WR);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, data.data() + sent, std::min<std::size_t>(data.size() - sent, 1 << 20),
                         MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<std::size_t>(n);
      else if (errno != EAGAIN)
        sending = false;  // the server stopped reading and closed
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.received.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        out.closed = true;
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

// The body of a reply in `received`, after its header block.
std::string bodyOf(const std::string& received) {
  std::size_t end = received.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : received.substr(end + 4);
}

// Reads `n` bytes from a FIFO printer's reading end (blocking), or what came within `timeout`.
// Between jobs the FIFO has no writer and reads as empty; that is not its end.
std::size_t readPrinter(int fd, std::size_t n, std::chrono::milliseconds timeout = 20s) {
  std::size_t got = 0;
  char buf[65536];
  for (auto until = Clock::now() + timeout; got < n && Clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0)
      got += static_cast<std::size_t>(r);
    else
      std::this_thread::sleep_for(5ms);
  }
  return got;
}

class LimitsTest : public AgentFixture {
 protected:
  std::string own() const {
    return "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nX-Quelvaro-Print: 1\r\n";
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  // A /print with the given framing header and what follows the header block.
  std::string print(std::string_view framing, std::string_view rest) const {
    return "POST /print HTTP/1.1\r\n" + host() + own() + std::string(framing) + "\r\n" +
           std::string(rest);
  }
};

TEST_F(LimitsTest, OnlyWholeBodiesWithinTheCapArePrinted) {
  FifoPrinter printer("/dev/usb/lp0");
  start();
  const std::string body = printBody("/dev/usb/lp0", "hi");
  const std::string length = "Content-Length: " + std::to_string(body.size());
  auto chunk = [](std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
  };
  std::string overCap = body + std::string(bodyCap + 1000 - body.size(), ' ');
  struct Case {
    std::string name;
    std::string request;
    bool halfClose;
    std::string reply;  // the body of the reply
  };
  const Case cases[] = {
      {"a short Content-Length, then a half-close",
       print("Content-Length: " + std::to_string(body.size() + 49) + "\r\n", body), true,
       incomplete},
      {"chunks without the last chunk, then a half-close",
       print("Transfer-Encoding: chunked\r\n", chunk(body)), true, incomplete},
      {"a value cut short, then a half-close", print(length + "\r\n", body.substr(0, 20)), true,
       "{\"error\":\"invalid JSON body\"}\n"},
      {"white space past the cap after a whole value",
       print("Content-Length: " + std::to_string(overCap.size()) + "\r\n", overCap), false,
       tooLarge},
      {"chunked white space past the cap after a whole value",
       print("Transfer-Encoding: chunked\r\n",
             chunk(body) + chunk(std::string(bodyCap, ' ')) + "0\r\n\r\n"),
       false, tooLarge},
      // Complete bodies still print, text after the value included.
      {"text after the value",
       print("Content-Length: " + std::to_string(body.size() + 9) + "\r\nConnection: close\r\n",
             body + " trailing"),
       false, "{\"status\":\"printed\"}\n"},
      {"whole chunks",
       print("Transfer-Encoding: chunked\r\nConnection: close\r\n",
             chunk(body.substr(0, 10)) + chunk(body.substr(10)) + "0\r\n\r\n"),
       false, "{\"status\":\"printed\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange got = exchange(port, c.request, c.halfClose);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(bodyOf(got.received), c.reply) << got.received.substr(0, 200);
  }
  // Only the two complete jobs reached the printer.
  ASSERT_TRUE(printer.waitBytes(4));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(printer.bytes(), "hihi");
}

TEST_F(LimitsTest, ADeclaredLengthOverTheCapIsRefusedAtOnce) {
  FifoPrinter printer("/dev/usb/lp0");
  start();
  for (std::string expect : {"Expect: 100-continue\r\n", ""}) {
    SCOPED_TRACE(expect);
    std::string head =
        print("Content-Length: " + std::to_string(bodyCap + 1) + "\r\n" + expect, "");
    auto begin = Clock::now();
    Exchange got = exchange(port, head, false, 10s);
    auto took = Clock::now() - begin;
    EXPECT_TRUE(got.closed);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(got.received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got.received;
    EXPECT_THAT(got.received, Not(HasSubstr("100 Continue")));
    EXPECT_THAT(got.received, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_EQ(bodyOf(got.received), tooLarge);
  }
  // The cap itself is still let in.
  std::string body = printBody("/dev/usb/lp0", "hi");
  body += std::string(bodyCap - body.size(), ' ');
  RawReply r = roundTrip(port, request(port, "POST", "/print", own(), body));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(printer.waitBytes(2));
}

TEST_F(LimitsTest, ChunkSizeLinesAreShortAndALongOneClosesTheConnection) {
  FifoPrinter printer("/dev/usb/lp0");
  start();
  const std::string body = printBody("/dev/usb/lp0", "hi");
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  // An extension that takes a line to just under 4 KiB is read as ever.
  std::string fits =
      print("Transfer-Encoding: chunked\r\nConnection: close\r\n",
            std::string(size) + ";" + std::string(4000, 'e') + "\r\n" + body + "\r\n0\r\n\r\n");
  Exchange ok = exchange(port, fits, false);
  EXPECT_EQ(bodyOf(ok.received), "{\"status\":\"printed\"}\n");
  ASSERT_TRUE(printer.waitBytes(2));

  // One of 64 MiB is refused long before its end, and the agent does not hold it.
  long peakBefore = memoryKiB(agent->pid(), "VmHWM:");
  std::string endless =
      print("Transfer-Encoding: chunked\r\n", std::string(size) + ";" + std::string(64 << 20, 'e'));
  Exchange refused = exchange(port, endless, false);
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(refused.received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << refused.received;
  EXPECT_EQ(bodyOf(refused.received), "{\"error\":\"invalid JSON body\"}\n");
  long peakAfter = memoryKiB(agent->pid(), "VmHWM:");
  EXPECT_LT(peakAfter - peakBefore, 4 * 1024)
      << "KiB: peak " << peakBefore << " then " << peakAfter;
  EXPECT_EQ(roundTrip(port, request(port, "GET", "/health")).status, 200);
  EXPECT_EQ(printer.bytes(), "hi");
}

TEST_F(LimitsTest, CallerTextIsCutInRepliesAndLogLines) {
  FifoPrinter printer("/dev/usb/lp0");
  start();
  struct Case {
    std::string name;
    std::string printer;
    std::string quoted;  // as the reply and the log line show it
  };
  const std::string fits = "/dev/usb/" + std::string(247, 'x');  // 256 bytes
  const Case cases[] = {
      {"256 bytes: whole", fits, "\"" + fits + "\""},
      {"257 bytes: cut", fits + "y", "\"" + fits + "\"... (257 bytes)"},
      {"8 MiB less the rest of the body: cut", "/dev/usb/" + std::string(bodyCap - 100, 'z'),
       "\"/dev/usb/" + std::string(247, 'z') + "\"... (" + std::to_string(bodyCap - 91) +
           " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r =
        roundTrip(port, request(port, "POST", "/print", own(),
                                R"({"printer":")" + c.printer + R"(","dataBase64":"aGk="})"));
    EXPECT_EQ(r.status, 400);
    std::string message = "printer " + c.quoted +
                          " is not a USB printer on this computer. Only /dev/usb/lp* devices can "
                          "be printed to.";
    std::string escaped = message;
    for (std::size_t at = 0; (at = escaped.find('"', at)) != std::string::npos; at += 2) {
      escaped.insert(at, 1, '\\');
    }
    EXPECT_EQ(r.body, "{\"error\":\"" + escaped + "\"}\n");
    EXPECT_TRUE(agent->waitFor("print refused: " + message + "\n", 3s));
  }
  // No line of the log is longer than a cut name allows.
  std::optional<std::string> log = readFile(logdir.path() + "/print-agent.log");
  ASSERT_TRUE(log.has_value());
  EXPECT_LT(log->size(), 4096u);
  EXPECT_EQ(printer.bytes(), "");
}

TEST_F(LimitsTest, TheLogIsRotatedWhileTheAgentRuns) {
  const std::string path = logdir.path() + "/print-agent.log";
  // Left in place at start (not past 5 MiB); the refusals below push it past.
  const std::string earlier(5242880 - 2000, 'a');
  {
    std::ofstream out(path, std::ios::binary);
    out << earlier;
  }
  start();
  const std::string name = "/dev/usb/" + std::string(200, 'q');
  for (int i = 0; i < 20; ++i) {
    RawReply r = roundTrip(port, request(port, "POST", "/print", own(),
                                         R"({"printer":")" + name + std::to_string(i) + R"("})"));
    EXPECT_EQ(r.status, 400);
  }
  ASSERT_TRUE(agent->waitFor(name + "19\""));
  std::optional<std::string> old = readFile(path + ".old");
  ASSERT_TRUE(old.has_value()) << "no rotation";
  EXPECT_TRUE(old->starts_with(earlier));
  EXPECT_GT(old->size(), 5242880u);
  EXPECT_LT(old->size(), 5242880u + 1024);
  std::optional<std::string> current = readFile(path);
  ASSERT_TRUE(current.has_value());
  EXPECT_LT(current->size(), 20u * 1024);
  EXPECT_THAT(*current, HasSubstr(name + "19\""));
  EXPECT_THAT(*current, Not(HasSubstr("logging to")));
}

TEST_F(LimitsTest, QueuedBytesAreBoundedAndMoreIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo("/dev/usb/lp0", 0666), 0);
  // The printer is there but takes nothing until told.
  int printer = open("/dev/usb/lp0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(printer, 0);
  start();
  long idle = memoryKiB(agent->pid());
  const int count = 12;
  const std::size_t size = 2000000;  // 8 fit in the device's 16 MiB
  std::vector<std::future<RawReply>> replies;
  for (int n = 0; n < count; ++n) {
    std::string req =
        request(port, "POST", "/print", own(),
                printBody("/dev/usb/lp0", std::string(size, static_cast<char>('a' + n))));
    replies.push_back(
        std::async(std::launch::async, [this, req] { return roundTrip(port, req, 60s); }));
  }
  // The refusals come at once, while the accepted jobs wait for the printer.
  const std::string full =
      "{\"error\":\"printer \\\"/dev/usb/lp0\\\" already has 16000000 bytes of "
      "jobs waiting; a job of 2000000 more would pass the 16777216 byte "
      "limit. Try again once it has printed them.\"}\n";
  auto ready = [&] {
    return std::count_if(replies.begin(), replies.end(), [](auto& r) {
      return r.valid() && r.wait_for(0s) == std::future_status::ready;
    });
  };
  for (auto until = Clock::now() + 10s; ready() < count - 8 && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);  // time for any further reply that should not come
  int refused = 0;
  for (auto& r : replies) {
    if (r.wait_for(0s) != std::future_status::ready) continue;
    RawReply got = r.get();
    EXPECT_EQ(got.status, 503);
    EXPECT_EQ(got.body, full);
    ++refused;
  }
  EXPECT_EQ(refused, count - 8);
  EXPECT_TRUE(agent->waitFor("print refused: printer \"/dev/usb/lp0\" already has"));
  long held = memoryKiB(agent->pid());
  if (residentFiguresHold) {
    EXPECT_LT(held - idle, (16 << 10) + 8 * 1024) << "KiB idle " << idle << ", with jobs " << held;
  }
  std::printf("RSS idle %ld KiB, with 8 jobs queued and %d refused %ld KiB\n", idle, refused, held);

  // Once the printer reads, the waiting jobs print and the budget is free again.
  fcntl(printer, F_SETFL, 0);
  EXPECT_EQ(readPrinter(printer, 8 * size), 8 * size);
  for (auto& r : replies) {
    if (r.valid()) {
      EXPECT_EQ(r.get().status, 200);
    }
  }
  auto again = std::async(std::launch::async, [&] {
    return roundTrip(port, request(port, "POST", "/print", own(),
                                   printBody("/dev/usb/lp0", std::string(size, 'z'))));
  });
  EXPECT_EQ(readPrinter(printer, size), size);
  EXPECT_EQ(again.get().status, 200);
  close(printer);
}

TEST_F(LimitsTest, TheDescriptorLimitIsRaisedToTheHardLimit) {
  start({}, {{}, {"prlimit", "--nofile=256:4096"}});
  std::optional<std::string> limits = readFile("/proc/" + std::to_string(agent->pid()) + "/limits");
  ASSERT_TRUE(limits.has_value());
  EXPECT_THAT(*limits, ::testing::ContainsRegex("Max open files +4096 +4096 "));
  // More idle connections than the soft limit it was given leave room for one more request.
  std::vector<int> idle;
  for (int i = 0; i < 600; ++i) {
    int fd = connectLoopback(port);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 600u);
  EXPECT_EQ(roundTrip(port, request(port, "GET", "/health"), 2s).status, 200);
  EXPECT_THAT(agent->output(), Not(HasSubstr("Accept error")));
  for (int fd : idle) close(fd);
}

TEST_F(LimitsTest, MemoryGoesBackAfterABurstOfConnections) {
  const int count = 5000;
  DescriptorLimit limit(count + 100);
  if (!limit.raised()) GTEST_SKIP() << "needs " << count + 100 << " descriptors";
  start();
  EXPECT_EQ(roundTrip(port, request(port, "GET", "/health")).status, 200);
  std::this_thread::sleep_for(200ms);
  long idle = memoryKiB(agent->pid());
  // Each connection stops inside its header block, so the agent holds its buffer.
  const std::string partial =
      "GET /health HTTP/1.1\r\n" + host() + "X-Wait: " + std::string(3000, 'w');
  std::vector<int> burst;
  for (int i = 0; i < count; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(partial.size()));
    burst.push_back(fd);
  }
  // All of them are being served before they go.
  EXPECT_EQ(roundTrip(port, request(port, "GET", "/health"), 10s).status, 200);
  long busy = memoryKiB(agent->pid());
  for (int fd : burst) close(fd);
  long after = busy;
  for (auto until = Clock::now() + 5s; Clock::now() < until && after - idle > 3 * 1024;) {
    std::this_thread::sleep_for(100ms);
    after = memoryKiB(agent->pid());
  }
  std::printf("RSS idle %ld KiB, with %d connections %ld KiB, after they closed %ld KiB\n", idle,
              count, busy, after);
  if (residentFiguresHold) {
    EXPECT_GT(busy - idle, 10 * 1024) << "the burst should have cost memory";
    EXPECT_LT(after - idle, 3 * 1024) << "KiB idle " << idle << ", after the burst " << after;
  }
  EXPECT_EQ(roundTrip(port, request(port, "GET", "/health")).status, 200);
}

}  // namespace
