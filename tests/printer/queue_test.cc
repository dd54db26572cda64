#include "printer/queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "device_dir.h"

using namespace qpa;
using namespace qpa::base;
using namespace qpa::printer;

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The reading end of a FIFO standing in for a printer that has not yet taken a job: a writer's
// open blocks until release() opens this end. After a time limit it opens by itself, so a
// test whose job is wrongly held up fails instead of hanging.
class FifoReader {
 public:
  explicit FifoReader(std::string path)
      : thread_([this, path = std::move(path)] {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, 10s, [this] { return released_; });
          fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
          opened_ = true;
          cv_.notify_all();
        }) {}
  ~FifoReader() {
    release();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the reading end now; returns once it is open.
  void release() {
    std::unique_lock lock(mu_);
    released_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return opened_; });
  }

  // Everything written so far.
  std::string readAvailable() {
    release();
    std::string data;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd_, chunk, sizeof chunk)) > 0) data.append(chunk, n);
    return data;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool opened_ = false;
  int fd_ = -1;
  std::thread thread_;
};

const std::string openHint =
    " (if permission denied, add your user to the lp group: sudo usermod -aG lp $USER, then log "
    "out and back in)";

class PrintQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override { dir.makeDir("usb"); }

  // Resolves `printer` as a request's printer is resolved and starts its job on the event loop;
  // the outcome, or the refusal of the printer, lands in `out`.
  void spawnSend(const PrinterAccess& printers, PrintQueue& queue, std::string_view printer,
                 std::string bytes, std::optional<Status>& out) {
    auto device = printers.resolvePrintDevice(printer);
    if (!device) {
      out = fail(std::move(device.error()));
      return;
    }
    asio::co_spawn(io, queue.send(std::move(*device), std::move(bytes)),
                   [&out](std::exception_ptr e, Status s) {
                     if (e) std::rethrow_exception(e);
                     out = std::move(s);
                   });
  }

  DeviceDir dir;
  asio::io_context io;  // one thread, like the server's
};

}  // namespace

TEST_F(PrintQueueTest, JobsToOneDeviceArriveWholeAndInOrder) {
  dir.makeFifo("usb/lp0");
  dir.link("usb/lp1", "lp0");  // the same device under another name
  const PrinterAccess printers("", dir.path("usb"));
  PrintQueue queue(printers);

  // Opened for reading and writing, the FIFO never makes a job's open wait, and it does not
  // report an end between jobs.
  const int reader = ::open(dir.path("usb/lp0").c_str(), O_RDWR);
  ASSERT_GE(reader, 0);
  const size_t jobSize = 256 * 1024;  // each job is several times what the pipe holds
  const std::string names[] = {"usb/lp0", "usb/lp1", "usb//lp0"};
  std::optional<Status> results[3];
  std::string want;
  for (int i = 0; i < 3; ++i) {
    std::string job(jobSize, static_cast<char>('a' + i));
    want += job;
    spawnSend(printers, queue, dir.path(names[i]), std::move(job), results[i]);
  }
  std::string received;
  std::thread drain([&] {
    char chunk[8192];
    while (received.size() < want.size()) {
      ssize_t n = ::read(reader, chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, n);
    }
  });
  io.run();
  drain.join();
  ::close(reader);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(results[i].has_value());
    EXPECT_TRUE(results[i]->has_value()) << results[i]->error().message();
  }
  ASSERT_EQ(received.size(), want.size());
  EXPECT_TRUE(received == want) << "jobs interleaved or out of order";
}

TEST_F(PrintQueueTest, StuckDeviceDoesNotHoldUpAnother) {
  dir.makeFifo("usb/lp0");  // no reader: opening it for writing blocks
  dir.writeFile("usb/lp1");
  const PrinterAccess printers("", dir.path("usb"));
  PrintQueue queue(printers);
  FifoReader stuck(dir.path("usb/lp0"));

  std::optional<Status> first, second;
  bool firstPendingWhenSecondDone = false;
  spawnSend(printers, queue, dir.path("usb/lp0"), "first", first);
  auto lp1 = printers.resolvePrintDevice(dir.path("usb/lp1"));
  ASSERT_TRUE(lp1.has_value());
  asio::co_spawn(io, queue.send(std::move(*lp1), "second"), [&](std::exception_ptr e, Status s) {
    if (e) std::rethrow_exception(e);
    second = std::move(s);
    firstPendingWhenSecondDone = !first.has_value();
    stuck.release();  // now the first job can open its device
  });
  io.run();

  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(firstPendingWhenSecondDone) << "the second device waited for the first";
  EXPECT_TRUE(first->has_value()) << first->error().message();
  EXPECT_TRUE(second->has_value()) << second->error().message();
  EXPECT_EQ(stuck.readAvailable(), "first");
  EXPECT_EQ(dir.readFile("usb/lp1"), "second");
}

TEST_F(PrintQueueTest, FailuresComeBackWithTheirMessages) {
  dir.makeDir("usb/lp0");  // passes resolution, cannot be opened for writing
  const PrinterAccess printers("", dir.path("usb"));
  PrintQueue queue(printers);
  const std::string lp0 = dir.path("usb/lp0");

  std::optional<Status> refused, unopenable;
  spawnSend(printers, queue, "/tmp/lp0", "x", refused);
  spawnSend(printers, queue, lp0, "x", unopenable);
  io.run();

  ASSERT_TRUE(refused.has_value() && unopenable.has_value());
  EXPECT_EQ(refused->error().message(),
            "printer \"/tmp/lp0\" is not a USB printer on this computer. Only /dev/usb/lp* devices "
            "can be printed to.");
  EXPECT_EQ(unopenable->error().message(),
            "open " + lp0 + ": open " + lp0 + ": is a directory" + openHint);
}

TEST_F(PrintQueueTest, SetupRunsOffTheEventLoop) {
  dir.makeFifo("usb/lp0");
  const PrinterAccess printers("", dir.path("usb"));
  PrintQueue queue(printers);
  FifoReader stuck(dir.path("usb/lp0"));

  std::optional<Result<std::string>> setup;
  bool setupPendingWhenTimerFired = false;
  asio::co_spawn(io, queue.setup(realDevicePath(dir.path("usb/lp0"))),
                 [&](std::exception_ptr e, Result<std::string> r) {
                   if (e) std::rethrow_exception(e);
                   setup = std::move(r);
                 });
  // The timer can fire only while the event loop is free.
  asio::steady_timer timer(io, 20ms);
  timer.async_wait([&](boost::system::error_code) {
    setupPendingWhenTimerFired = !setup.has_value();
    stuck.release();
  });
  io.run();

  EXPECT_TRUE(setupPendingWhenTimerFired) << "the set-up check blocked the event loop";
  ASSERT_TRUE(setup.has_value());
  ASSERT_TRUE(setup->has_value()) << setup->error().message();
  EXPECT_EQ(**setup,
            "ready: " + dir.path("usb/lp0") + " is present and writable, nothing to set up");
  EXPECT_EQ(stuck.readAvailable(), "");  // the check writes nothing
}

TEST_F(PrintQueueTest, SetupWithoutDevicesReportsIt) {
  const PrinterAccess printers("", dir.path("usb"));
  PrintQueue queue(printers);
  std::optional<Result<std::string>> setup;
  asio::co_spawn(io, queue.setup(""),
                 [&](std::exception_ptr, Result<std::string> r) { setup = std::move(r); });
  io.run();
  ASSERT_TRUE(setup.has_value());
  ASSERT_FALSE(setup->has_value());
  EXPECT_EQ(setup->error().message(),
            "no /dev/usb/lp* device present. Plug in and power on the printer, then check that the "
            "usblp module is loaded (lsmod | grep usblp)");
}

TEST_F(PrintQueueTest, JobNobodyWaitsForIsDroppedUnprinted) {
  dir.writeFile("usb/lp0", "");
  const PrinterAccess printers("", dir.path("usb"));
  PrintQueue queue(printers);
  auto device = printers.resolvePrintDevice(dir.path("usb/lp0"));
  ASSERT_TRUE(device.has_value()) << device.error().message();
  bool started = false;
  std::optional<Status> sent;
  asio::co_spawn(
      io,
      queue.send(
          std::move(*device), "job", [&started] { started = true; }, [] { return true; }),
      [&sent](std::exception_ptr e, Status s) {
        if (e) std::rethrow_exception(e);
        sent = std::move(s);
      });
  io.run();
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->has_value());
  EXPECT_EQ(sent->error().sysErrno(), ECANCELED);
  EXPECT_EQ(sent->error().kind(), ErrorKind::unavailable);  // a retry may print it: a 503
  EXPECT_FALSE(started);
  EXPECT_EQ(dir.readFile("usb/lp0"), "");
}
