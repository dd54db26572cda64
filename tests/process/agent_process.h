// Running the real agent executable from process and load tests, talking to it over loopback with
// exact bytes, the FIFO printers it writes to and the fixture those tests share. Every process test
// runs inside a private mount namespace whose /dev is a fresh tmpfs (see private_dev_support.cc),
// so printers are FIFOs under /dev/usb and the host's devices are never touched.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// A loopback port that nothing listens on at the moment.
int freePort();

// A fresh temporary directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// How to start the agent beyond its arguments: variables to set ("NAME=value") and a command
// to run it through (for example setpriv, to drop root).
struct Launch {
  std::vector<std::string> env;
  std::vector<std::string> wrapper;
};

// The agent as a child process with its standard error and standard output captured.
class AgentProcess {
 public:
  explicit AgentProcess(std::vector<std::string> args, const Launch& launch = {});
  ~AgentProcess();  // kills the process if it still runs

  // Waits until standard error holds `text`; false on time-out or exit.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout = 10s);
  // Waits for the "listening on" line.
  bool waitListening(std::chrono::milliseconds timeout = 10s) {
    return waitFor("listening on http://", timeout);
  }
  std::string output();      // standard error so far
  std::string stdoutText();  // standard output, complete once the process has ended
  // The exit status, once the process has ended within `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
  void kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
  int stdout_ = -1;
  std::mutex mu_;
  std::string output_;
  std::string stdoutText_;
  std::thread reader_;
  std::thread stdoutReader_;
  std::optional<int> status_;
};

// Runs the agent to its end; its exit status and standard error.
struct RunResult {
  int status = -1;
  std::string output;  // standard error
  std::string stdoutText;
};
RunResult runAgent(std::vector<std::string> args, std::chrono::milliseconds timeout = 10s,
                   const Launch& launch = {});

// One HTTP exchange over a fresh connection with exactly the bytes of `request`.
struct RawReply {
  int status = 0;    // 0 when no reply came
  std::string head;  // status line and header fields
  std::string body;
  bool closedByServer = false;  // the server closed the connection after the reply
  std::string header(std::string_view name) const;  // first value, "" when absent
};
RawReply roundTrip(int port, std::string_view request, std::chrono::milliseconds timeout = 10s);

// Sends `request` and reads everything until the server closes the connection.
std::string roundTripAll(int port, std::string_view request,
                         std::chrono::milliseconds timeout = 10s);

// A request with the given method, target and extra header lines ("Name: value\r\n" each),
// Host 127.0.0.1:<port> and, when `body` is not empty, its Content-Length.
std::string request(int port, std::string_view method, std::string_view target,
                    std::string_view headers = {}, std::string_view body = {});

// The JSON body of a /print that sends `bytes` to `printer`.
std::string printBody(std::string_view printer, std::string_view bytes);

// A printer device that records every byte written to it: a FIFO with a reader of its own. One
// made switched off is a FIFO without a reader, so the agent's open of it waits until switchOn().
class FifoPrinter {
 public:
  enum class Power { on, off };
  explicit FifoPrinter(std::string path, Power power = Power::on);
  ~FifoPrinter();
  const std::string& path() const { return path_; }
  // Starts reading; the agent's waiting open then goes through.
  void switchOn();
  std::string bytes();
  // Waits until at least `n` bytes have arrived.
  bool waitBytes(std::size_t n, std::chrono::milliseconds timeout = 10s);
  // What has arrived once nothing more has come for a while.
  std::string settledBytes();

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string bytes_;
  std::thread reader_;
};

// Creates /dev/usb (inside the test's private /dev) and removes it again at destruction.
class UsbDir {
 public:
  UsbDir();
  ~UsbDir();
};

// A test against the agent with a private /dev/usb, a log directory of its own and a free port.
class AgentFixture : public ::testing::Test {
 protected:
  // Starts the agent on `port` logging to `logdir`, with the `extra` arguments after those;
  // fails the test unless it listens.
  void start(std::vector<std::string> extra = {}, const Launch& launch = {});

  UsbDir usb;
  TempDir logdir;
  int port = freePort();
  std::unique_ptr<AgentProcess> agent;
};

// This process's descriptor limit, which an agent started afterwards inherits, raised to its hard
// limit while this lives, and put back after. raised() is false, and nothing changed, when the hard
// limit is below `needed`; a limit that cannot be read or set fails the test.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t needed);
  ~DescriptorLimit();
  bool raised() const { return raised_; }

 private:
  rlimit old_{};
  bool raised_ = false;
};

// A socket connected to 127.0.0.1:<port>, or -1.
int connectLoopback(int port);

// `bytes` in standard base64 with "=" padding, as a web page's btoa() writes it.
std::string base64(std::string_view bytes);

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
