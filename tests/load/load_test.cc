// Load and fault runs against the real executable on loopback: many keep-alive clients, a stuck
// printer, slow and unfinished header blocks, file-descriptor exhaustion, a printer that goes
// away, a full file system under the log and an unreadable /dev/usb. Each run is bounded in
// time and count and prints its figures ("figure: ..." lines) for the record.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "agent_process.h"

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The error text a print without a printer name must return when no device can be listed.
const std::string noDevice =
    "no printer device found under /dev/usb. Is the printer plugged in and powered on?";

// The agent's resident set and its peak, in KiB, from /proc.
struct Memory {
  long rss = 0;
  long peak = 0;
};
// Returns zeros when the status file cannot be read or a field is missing.
Memory memoryOf(pid_t pid) {
  Memory m;
  auto status = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return m;
  auto field = [&](std::string_view name) {
    size_t at = status->find(name);
    // atol skips the blanks after the label and stops at the trailing unit, so a line such as
    // "VmRSS:   5120 kB" yields 5120.
    return at == std::string::npos ? 0L : std::atol(status->c_str() + at + name.size());
  };
  m.rss = field("VmRSS:");
  m.peak = field("VmHWM:");
  return m;
}

// Flushes so the line shows even if the run is cut short, and records it as a test property in the
// test's report.
void figure(const std::string& text) {
  std::printf("figure: %s\n", text.c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty("figure", text);
}

// One keep-alive connection, used for request after request.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() { drop(); }
  // Sends `req` and reads one reply; its status, or 0 on any failure (the connection is then
  // dropped and the next exchange opens a new one).
  int exchange(const std::string& req, std::string* body = nullptr) {
    // Connects lazily, so the first exchange and every exchange after a failure open a new
    // connection.
    if (fd_ < 0) fd_ = connectLoopback(port_);
    if (fd_ < 0) return 0;
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return fail();
    size_t headEnd;
    // Reads until the blank line ending the head. Bytes read past one reply stay in in_ for the
    // next exchange.
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return fail();
    }
    std::string head = in_.substr(0, headEnd);
    size_t cl = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". Without that header the body is taken as empty.
    size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    while (in_.size() < headEnd + 4 + length) {
      if (!fill()) return fail();
    }
    if (body) *body = in_.substr(headEnd + 4, length);
    in_.erase(0, headEnd + 4 + length);
    // The shortest head with a status is "HTTP/1.1 200", 12 characters; status digits start at
    // offset 9.
    if (head.size() < 12) return fail();
    int status = std::atoi(head.c_str() + 9);
    // After a Connection: close reply the socket is dropped, so the next exchange reconnects.
    if (head.find("Connection: close") != std::string::npos) drop();
    return status;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    // Waits up to 15 s for data. A time-out, an error or end of stream all count as failure.
    if (poll(&p, 1, 15000) <= 0) return false;
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fail() {
    drop();
    return 0;
  }
  void drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    in_.clear();
  }
  int port_;
  int fd_ = -1;
  std::string in_;
};

int seconds(const char* name, int fallback) {
  const char* v = std::getenv(name);
  // atoi makes a non-numeric value 0.
  return v ? std::atoi(v) : fallback;
}

class LoadTest : public AgentFixture {
 protected:
  // Sends the agent's own origin and the print header, so the request is one the agent accepts.
  std::string printRequest(std::string_view printer, std::string_view bytes) const {
    return request(
        port, "POST", "/print",
        "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nX-Quelvaro-Print: 1\r\n",
        printBody(printer, bytes));
  }
  std::string health() const { return request(port, "GET", "/health"); }
};

// 256 keep-alive clients hit /health while one connection prints jobs for the whole run.
// Afterwards the test checks that every byte arrived in order, that no exchange failed and that
// memory stayed flat.
TEST_F(LoadTest, KeepAliveClientsOnHealthWhileJobsFlow) {
  FifoPrinter printer("/dev/usb/lp0");
  start();
  const int clients = 256;
  const auto duration = std::chrono::seconds(seconds("QPA_LOAD_SECONDS", 30));
  std::atomic<bool> stop{false};
  std::atomic<long> served{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Client client(port);
      std::string req = health();
      while (!stop) {
        if (client.exchange(req) == 200)
          ++served;
        else
          ++failed;
      }
    });
  }
  // Jobs one after another on a connection of their own, each with its number and a length of
  // its own, so that a lost, cut or reordered job shows in the printer's bytes.
  std::string expected;
  long jobs = 0, jobFailures = 0;
  std::thread jobber([&] {
    Client client(port);
    for (int n = 0; !stop; ++n) {
      // The length cycles with n % 97 and the fill letter with n % 26. For n = 1: "job 1:", then
      // 211 'b', then a newline.
      std::string bytes = "job " + std::to_string(n) + ":" +
                          std::string(static_cast<size_t>(n % 97) * 211, 'a' + n % 26) + "\n";
      if (client.exchange(printRequest("/dev/usb/lp0", bytes)) == 200) {
        // Bytes are expected only for jobs answered 200, so the comparison below holds only if
        // failures print nothing.
        expected += bytes;
        ++jobs;
      } else {
        ++jobFailures;
      }
    }
  });
  auto begin = Clock::now();
  Memory warm{}, end{};
  long peakRss = 0;
  while (Clock::now() - begin < duration) {
    std::this_thread::sleep_for(1s);
    Memory m = memoryOf(agent->pid());
    peakRss = std::max(peakRss, m.rss);
    // The warm sample is the first one taken after a fifth of the run (6 s of the default 30),
    // once start-up growth is over.
    if (warm.rss == 0 && Clock::now() - begin >= duration / 5) warm = m;
  }
  end = memoryOf(agent->pid());
  stop = true;
  for (auto& t : threads) t.join();
  jobber.join();
  // The printer may lag behind the replies, so the test waits for the full byte count before
  // comparing.
  ASSERT_TRUE(printer.waitBytes(expected.size(), 20s));
  std::string got = printer.bytes();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "job bytes lost, cut or out of order";
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(jobFailures, 0);
  EXPECT_GT(jobs, 0);
  // Memory flat after warm-up: what grows with requests served would show here.
  EXPECT_LT(end.rss - warm.rss, 8 * 1024)
      << "KiB after warm-up " << warm.rss << " at end " << end.rss;
  figure("keep-alive: " + std::to_string(clients) + " clients, " +
         std::to_string(duration.count()) + " s, " + std::to_string(served.load()) +
         " /health served, " + std::to_string(failed.load()) + " failed; " + std::to_string(jobs) +
         " jobs printed (" + std::to_string(expected.size()) + " bytes), " +
         std::to_string(jobFailures) + " failed; RSS warm " + std::to_string(warm.rss) +
         " KiB, end " + std::to_string(end.rss) + " KiB, peak " +
         std::to_string(std::max(peakRss, end.peak)) + " KiB");
}

TEST_F(LoadTest, JobsBehindAPrinterThatDoesNotReadLeaveHealthFast) {
  ASSERT_EQ(mkfifo("/dev/usb/lp0", 0666), 0);
  // The printer is there but takes nothing: writes stop once the pipe's buffer is full.
  int printer = open("/dev/usb/lp0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(printer, 0);
  start();
  const int count = 100;
  const size_t size = 40000;
  auto jobBytes = [&](int n) {
    std::string head = "job " + std::to_string(n) + ":";
    // Every job is exactly size bytes: its header, then filler.
    return head + std::string(size - head.size(), static_cast<char>('a' + n % 26));
  };
  std::vector<std::future<int>> replies;
  for (int n = 0; n < count; ++n) {
    std::string req = printRequest("/dev/usb/lp0", jobBytes(n));
    replies.push_back(
        std::async(std::launch::async, [this, req] { return Client(port).exchange(req); }));
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);
  std::vector<double> latencies;
  Client client(port);
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    EXPECT_EQ(client.exchange(health()), 200);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(5ms);
  }
  std::sort(latencies.begin(), latencies.end());
  // The latencies are sorted, so the middle element is the median and the last is the worst.
  double median = latencies[latencies.size() / 2], worst = latencies.back();
  EXPECT_LT(median, 50.0);
  EXPECT_LT(worst, 500.0);
  // Only what fits in the pipe's buffer (64 KiB: the first job) can be done before the printer
  // reads anything.
  int doneEarly = 0;
  // wait_for(0s) only polls whether a reply has arrived; it never blocks.
  for (auto& r : replies) doneEarly += r.wait_for(0s) == std::future_status::ready;
  EXPECT_LE(doneEarly, 1);
  // The printer starts reading.
  fcntl(printer, F_SETFL, 0);
  std::string got;
  auto deadline = Clock::now() + 60s;
  char buf[65536];
  while (got.size() < count * size && Clock::now() < deadline) {
    pollfd p{printer, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = read(printer, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  int printed = 0;
  for (auto& r : replies) printed += r.get() == 200;
  close(printer);
  EXPECT_EQ(printed, count);
  ASSERT_EQ(got.size(), count * size);
  int inOrder = 0;
  std::vector<int> seen(count, 0);
  for (int n = 0; n < count; ++n) {
    // Fixed offsets work only because every job is exactly size bytes and written whole. A cut or
    // mixed job shifts every later chunk and fails the comparison.
    std::string chunk = got.substr(n * size, size);
    // Whole: each job's bytes arrive together.
    EXPECT_TRUE(chunk.starts_with("job ")) << n;
    int id = std::atoi(chunk.c_str() + 4);
    EXPECT_EQ(chunk, jobBytes(id)) << "job " << id << " cut or mixed";
    inOrder += id == n;
    // The range check keeps a misparsed id from indexing outside seen.
    if (id >= 0 && id < count) ++seen[id];
  }
  // Each job exactly once. The order in which the requests were sent is not quite the order in
  // which the agent finished reading them (their bodies are read side by side), so order is a
  // figure here; the queue's own order is tested where arrival is known.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), count);
  figure("stuck printer: " + std::to_string(count) + " jobs of " + std::to_string(size) +
         " bytes waiting; /health median " + std::to_string(median) + " ms, worst " +
         std::to_string(worst) + " ms over 200; all printed whole, " + std::to_string(inOrder) +
         " in the order sent; agent peak RSS " + std::to_string(memoryOf(agent->pid()).peak) +
         " KiB");
}

TEST_F(LoadTest, SlowAndUnfinishedHeaderBlocksAreDroppedAtTheirTimeOut) {
  start();
  const int count = 1000;
  struct Slow {
    int fd;
    Clock::time_point opened;
    double closedAfter = -1;  // seconds
  };
  std::vector<Slow> slow;
  for (int i = 0; i < count; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0) << i;
    // Even ones stop half-way through the header block; odd ones send it a byte at a time.
    std::string start =
        i % 2 == 0 ? "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 1\r\n" : "G";
    ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(start.size()));
    slow.push_back({fd, Clock::now()});
  }
  std::atomic<bool> stop{false};
  std::atomic<long> served{0}, failed{0};
  // Meanwhile ordinary requests every 50 ms must keep succeeding.
  std::thread others([&] {
    while (!stop) {
      if (roundTrip(port, health(), 5s).status == 200)
        ++served;
      else
        ++failed;
      std::this_thread::sleep_for(50ms);
    }
  });
  // The drip ends after the Host line without the closing blank line, so these header blocks never
  // complete.
  const std::string drip = "ET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  size_t dripped = 0;
  auto begin = Clock::now();
  size_t open = slow.size();
  while (open > 0 && Clock::now() - begin < 15s) {
    std::vector<pollfd> fds;
    // Connections already seen closed get fd -1, which poll ignores.
    for (auto& s : slow) fds.push_back({s.closedAfter < 0 ? s.fd : -1, POLLIN, 0});
    poll(fds.data(), fds.size(), 300);
    auto now = Clock::now();
    for (size_t i = 0; i < slow.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[512];
      // Zero or an error means the agent closed the socket; the time since opening is recorded.
      ssize_t n = recv(slow[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        slow[i].closedAfter = std::chrono::duration<double>(now - slow[i].opened).count();
        --open;
      }
    }
    // Every 300 ms one more byte goes to each odd connection still open.
    if (dripped < drip.size() && now - begin >= std::chrono::milliseconds(300 * (dripped + 1))) {
      for (size_t i = 1; i < slow.size(); i += 2) {
        if (slow[i].closedAfter < 0)
          send(slow[i].fd, &drip[dripped], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ++dripped;
    }
  }
  stop = true;
  others.join();
  double first = 1e9, last = 0;
  int dropped = 0;
  for (auto& s : slow) {
    if (s.closedAfter >= 0) {
      ++dropped;
      first = std::min(first, s.closedAfter);
      last = std::max(last, s.closedAfter);
    }
    close(s.fd);
  }
  EXPECT_EQ(dropped, count);
  // Every connection must be dropped between 4.5 s and 9 s after opening, whether it sent nothing
  // more or kept dripping bytes.
  EXPECT_GE(first, 4.5);
  EXPECT_LT(last, 9.0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(served.load(), 20);
  EXPECT_EQ(roundTrip(port, health()).status, 200);
  figure("slow headers: " + std::to_string(dropped) + "/" + std::to_string(count) +
         " dropped between " + std::to_string(first) + " s and " + std::to_string(last) +
         " s after opening; " + std::to_string(served.load()) +
         " other requests served meanwhile, " + std::to_string(failed.load()) +
         " failed; agent peak RSS " + std::to_string(memoryOf(agent->pid()).peak) + " KiB");
}

TEST_F(LoadTest, RunningOutOfDescriptorsBacksOffAndRecovers) {
  start();
  rlimit low{48, 48};
  // Lowers the running agent's descriptor limit to 48 from outside, so the flood of 200
  // connections makes accept fail.
  ASSERT_EQ(prlimit(agent->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<int> flood;
  for (int i = 0; i < 200; ++i) {
    int fd = connectLoopback(port);
    if (fd >= 0) flood.push_back(fd);
  }
  std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port) +
                       ": accept4: too many open files; retrying in ";
  // The retry delay must double: 5 ms, then 10 ms, then 20 ms.
  EXPECT_TRUE(agent->waitFor(prefix + "5ms\n", 10s)) << agent->output();
  EXPECT_TRUE(agent->waitFor(prefix + "10ms\n", 10s)) << agent->output();
  EXPECT_TRUE(agent->waitFor(prefix + "20ms\n", 10s)) << agent->output();
  // Closing the flood's ends lets the agent read end of stream on those connections and free their
  // descriptors.
  for (int fd : flood) close(fd);
  // Once the flood's connections are gone, the agent serves again.
  auto begin = Clock::now();
  int status = 0;
  while (status != 200 && Clock::now() - begin < 20s) {
    status = roundTrip(port, health(), 3s).status;
  }
  EXPECT_EQ(status, 200) << agent->output();
  double recovered = std::chrono::duration<double>(Clock::now() - begin).count();
  std::string out = agent->output();
  size_t lines = 0;
  for (size_t at = out.find("http: Accept error"); at != std::string::npos;
       at = out.find("http: Accept error", at + 1))
    ++lines;
  figure("descriptor exhaustion (RLIMIT_NOFILE 48, 200 connections): " + std::to_string(lines) +
         " Accept error lines; serving again " + std::to_string(recovered) +
         " s after the flood closed");
}

TEST_F(LoadTest, APrinterRemovedMidJobFailsThatJobOnly) {
  ASSERT_EQ(mkfifo("/dev/usb/lp0", 0666), 0);
  int printer = open("/dev/usb/lp0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(printer, 0);
  start();
  auto job = std::async(std::launch::async, [&] {
    // A 1 MiB body does not fit in the fifo's buffer, so the agent is still writing when the node
    // is removed and the reader closes.
    return roundTrip(port, printRequest("/dev/usb/lp0", std::string(1 << 20, 'x')), 30s);
  });
  std::this_thread::sleep_for(1s);
  // Unplugged: the node goes and the device end closes.
  ASSERT_EQ(unlink("/dev/usb/lp0"), 0);
  close(printer);
  RawReply r = job.get();
  EXPECT_EQ(r.status, 500);
  // Only this job fails, with a 500; the agent keeps serving.
  EXPECT_EQ(r.body, "{\"error\":\"write /dev/usb/lp0: write /dev/usb/lp0: broken pipe\"}\n");
  EXPECT_EQ(roundTrip(port, health()).status, 200);
  RawReply again = roundTrip(port, printRequest("/dev/usb/lp0", "x"));
  // With the node gone, the same printer name is now refused with a 400.
  EXPECT_EQ(again.status, 400);
  EXPECT_THAT(again.body, HasSubstr("is not a USB printer on this computer"));
}

TEST_F(LoadTest, ALogFileOnAFullFileSystemLosesLinesButNothingElse) {
  TempDir mountPoint;
  // A 64 KiB tmpfs filled with 4 KiB blocks until a write fails leaves no room for log lines.
  ASSERT_EQ(mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=64k"), 0);
  std::string filler = mountPoint.path() + "/filler";
  {
    int fd = open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  FifoPrinter printer("/dev/usb/lp0");
  // Started by hand instead of through start, so that -logdir points at the full mount.
  agent = std::make_unique<AgentProcess>(
      std::vector<std::string>{"-port", std::to_string(port), "-logdir", mountPoint.path()});
  ASSERT_TRUE(agent->waitListening()) << agent->output();
  std::string logPath = mountPoint.path() + "/print-agent.log";
  EXPECT_TRUE(agent->waitFor("logging to " + logPath));
  EXPECT_EQ(Client(port).exchange(printRequest("/dev/usb/lp0", "full")), 200);
  EXPECT_TRUE(agent->waitFor("printed 4 bytes to \"/dev/usb/lp0\""));
  EXPECT_TRUE(printer.waitBytes(4));
  // The log file is there (no "?") but empty: the line was lost and the job still printed.
  EXPECT_EQ(readFile(logPath).value_or("?"), "");
  // Room again: later lines reach the file.
  unlink(filler.c_str());
  EXPECT_EQ(Client(port).exchange(printRequest("/dev/usb/lp0", "room")), 200);
  EXPECT_TRUE(agent->waitFor("printed 4 bytes to \"/dev/usb/lp0\"\n", 2s));
  // Gives the later line time to reach the file before it is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(readFile(logPath).value_or(""), HasSubstr("printed 4 bytes to \"/dev/usb/lp0\""));
  // The agent is stopped before the lazy unmount, so the mount is no longer in use.
  agent.reset();
  umount2(mountPoint.path().c_str(), MNT_DETACH);
}

// The agent as an unprivileged user (nobody), for whom a root-only /dev/usb cannot be read.
class UnprivilegedAgent {
 public:
  UnprivilegedAgent(int port, const std::string& logdir) : output_(logdir + "/stderr") {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(output_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
      dup2(fd, STDERR_FILENO);
      // Supplementary groups, then the group, then the user are dropped, in that order, since
      // after setuid the process could no longer change its groups. Exit codes 99 and 98 tell a
      // failed drop from a failed exec.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
      std::string p = std::to_string(port);
      execl(QPA_AGENT_PATH, QPA_AGENT_PATH, "-port", p.c_str(), "-logdir", logdir.c_str(), nullptr);
      _exit(98);
    }
  }
  ~UnprivilegedAgent() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Polls the child's stderr file every 20 ms until text appears or the time runs out.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string output() { return readFile(output_).value_or(""); }

 private:
  std::string output_;
  pid_t pid_;
};

TEST_F(LoadTest, AnUnreadableUsbDirectoryMeansNoPrinters) {
  FifoPrinter printer("/dev/usb/lp0");
  // Mode 0700 leaves /dev/usb readable only by root. The log directory is opened to all so that
  // the unprivileged agent can write there.
  ASSERT_EQ(chmod("/dev/usb", 0700), 0);
  ASSERT_EQ(chmod(logdir.path().c_str(), 0777), 0);
  UnprivilegedAgent unprivileged(port, logdir.path());
  ASSERT_TRUE(unprivileged.waitFor("listening on http://")) << unprivileged.output();
  std::string own =
      "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nX-Quelvaro-Print: 1\r\n";
  EXPECT_EQ(roundTrip(port, health()).status, 200);
  RawReply printers = roundTrip(port, request(port, "GET", "/printers"));
  EXPECT_EQ(printers.status, 200);
  // With the directory unreadable, the printer list is empty, not an error.
  EXPECT_EQ(printers.body, "[]\n");
  RawReply print =
      roundTrip(port, request(port, "POST", "/print", own, "{\"dataBase64\":\"aGk=\"}"));
  EXPECT_EQ(print.status, 400);
  // A print that names no printer gets the no-device error, and one that names the path gets the
  // not-a-printer refusal.
  EXPECT_EQ(print.body, "{\"error\":\"" + noDevice + "\"}\n");
  RawReply named = roundTrip(port, printRequest("/dev/usb/lp0", "hi"));
  EXPECT_EQ(named.status, 400);
  EXPECT_THAT(named.body, HasSubstr("is not a USB printer on this computer"));
  RawReply setup = roundTrip(port, request(port, "POST", "/setup", own, ""));
  EXPECT_EQ(setup.status, 500);
  EXPECT_THAT(setup.body, HasSubstr("no /dev/usb/lp* device present"));
  EXPECT_EQ(roundTrip(port, health()).status, 200);
  // The fifo received nothing from any of these requests.
  EXPECT_EQ(printer.bytes(), "");
  chmod("/dev/usb", 0755);
}

TEST_F(LoadTest, ManyIdleSocketsTimeOutAndTheirMemoryGoesBack) {
  const int count = 5000;
  DescriptorLimit limit(count + 100);
  // The test needs a raised descriptor limit for itself and skips when the limit cannot be raised.
  if (!limit.raised()) GTEST_SKIP() << "needs " << count + 100 << " descriptors";
  start();
  EXPECT_EQ(Client(port).exchange(health()), 200);
  std::this_thread::sleep_for(500ms);
  // One request first, then a pause, so the idle baseline includes the agent's start-up growth.
  Memory idle = memoryOf(agent->pid());
  // Connections that send nothing: the header time-out ends each after 5 s.
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0) << i;
    sockets.push_back(fd);
  }
  std::this_thread::sleep_for(2s);
  Memory busy = memoryOf(agent->pid());
  int closed = 0;
  for (auto until = Clock::now() + 15s; closed < count && Clock::now() < until;) {
    closed = 0;
    for (int fd : sockets) {
      pollfd p{fd, POLLIN, 0};
      // A silent socket becomes readable only when the agent closes it. The count is taken afresh
      // every 200 ms for up to 15 s.
      closed += poll(&p, 1, 0) > 0;
    }
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(1s);
  Memory after = memoryOf(agent->pid());
  for (int fd : sockets) close(fd);
  EXPECT_EQ(closed, count);
  // After the time-outs, the agent must come back to within 3 MiB of its idle size.
  EXPECT_LT(after.rss - idle.rss, 3 * 1024) << "KiB idle " << idle.rss << ", after " << after.rss;
  EXPECT_EQ(Client(port).exchange(health()), 200);
  figure("idle sockets: " + std::to_string(count) + " connections that sent nothing, " +
         std::to_string(closed) + " closed at the header time-out; RSS idle " +
         std::to_string(idle.rss) + " KiB, with them " + std::to_string(busy.rss) + " KiB, after " +
         std::to_string(after.rss) + " KiB");
}

TEST_F(LoadTest, QueuedJobsBehindAPrinterThatTakesNothingAreBounded) {
  ASSERT_EQ(mkfifo("/dev/usb/lp0", 0666), 0);
  int printer = open("/dev/usb/lp0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(printer, 0);
  start();
  Memory idle = memoryOf(agent->pid());
  const int count = 100;
  const size_t size = 2000000;
  std::vector<std::future<int>> replies;
  for (int n = 0; n < count; ++n) {
    std::string req =
        printRequest("/dev/usb/lp0", std::string(size, static_cast<char>('a' + n % 26)));
    replies.push_back(
        std::async(std::launch::async, [this, req] { return Client(port).exchange(req); }));
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(2s);
  int refused = 0;
  for (auto& r : replies) {
    // Any reply ready after 2 s must be a refusal, since the printer has read nothing. get
    // consumes these futures.
    if (r.wait_for(0s) == std::future_status::ready) refused += r.get() == 503;
  }
  Memory held = memoryOf(agent->pid());
  // 16 MiB per device: eight jobs of 2 MB wait, every other one is refused at once.
  EXPECT_EQ(refused, count - 8);
  EXPECT_LT(held.rss - idle.rss, 16 * 1024 + 4 * 1024)
      << "KiB idle " << idle.rss << ", with jobs waiting " << held.rss;
  fcntl(printer, F_SETFL, 0);
  size_t got = 0;
  char buf[65536];
  for (auto until = Clock::now() + 30s; got < 8 * size && Clock::now() < until;) {
    pollfd p{printer, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(printer, buf, sizeof buf);
    if (n > 0)
      got += static_cast<size_t>(n);
    else
      std::this_thread::sleep_for(5ms);
  }
  int printed = 0;
  for (auto& r : replies) {
    // Futures already consumed in the refusal count are no longer valid, so only the waiting jobs
    // are collected here.
    if (r.valid()) printed += r.get() == 200;
  }
  close(printer);
  EXPECT_EQ(printed, 8);
  // Exactly the eight waiting jobs reach the printer; nothing refused is printed.
  EXPECT_EQ(got, 8 * size);
  figure("queued jobs: " + std::to_string(count) + " jobs of " + std::to_string(size) +
         " bytes behind a printer that takes nothing: " + std::to_string(refused) +
         " refused with 503, " + std::to_string(printed) + " printed once it read; RSS idle " +
         std::to_string(idle.rss) + " KiB, with the jobs waiting " + std::to_string(held.rss) +
         " KiB, peak " + std::to_string(memoryOf(agent->pid()).peak) + " KiB");
}

}  // namespace
