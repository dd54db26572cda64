// Print jobs off the network thread: each device file gets its own worker thread that runs the
// jobs for it one after another, in arrival order, so two jobs never hold one printer at once
// and a stuck printer holds up only the jobs queued behind it. Status readings take their turn
// on the same worker, so a reading never holds the device while a job wants it, and the last
// reading of each device is kept here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "printer/print_linux.h"

namespace qpa::printer {

class PrintQueue {
 public:
  explicit PrintQueue(const PrinterAccess& printers);
  // Waits for every queued job to finish: a job stuck on its device keeps it waiting.
  ~PrintQueue();
  PrintQueue(const PrintQueue&) = delete;
  PrintQueue& operator=(const PrintQueue&) = delete;

  // Runs printers.sendToPrinter(device, bytes) on the worker of the device's real path, after
  // every earlier job to the same device file. The awaiting coroutine resumes on its own
  // executor. `started`, if given, is called on the worker just before the write, so a caller
  // can tell queued from printing. `abandoned`, if given, is asked on the worker first, before
  // the device is opened: when it answers true, nobody waits for the job any more and it is
  // dropped unprinted, with an unavailable error whose number is ECANCELED.
  boost::asio::awaitable<base::Status> send(PrintDevice device, std::string bytes,
                                            std::move_only_function<void()> started = nullptr,
                                            std::move_only_function<bool()> abandoned = nullptr);

  // printers.setupPrinter() on the worker of the device whose real path is `key` (the first
  // printer the cached list holds, empty when it holds none), since opening a stuck device or a
  // FIFO without a reader can block for good. Sharing that device's worker keeps the check from
  // colliding with a job on it (a second open of a busy usblp node is refused).
  boost::asio::awaitable<base::Result<std::string>> setup(std::string key);

  // Reads the status of the printer `state` lists on its device's worker, after the jobs queued
  // for it, so a reading never takes the device from a job. Returns at once; nothing is queued
  // when a reading already waits for that device or the last one is younger than `olderThan`.
  void refreshStatus(const PrinterState& state, std::chrono::nanoseconds olderThan = {});

  // The status last read for the device of `state`, by a reading or at the end of a job on it;
  // unknown before any. Touches no file.
  PrinterStatus lastStatus(const PrinterState& state) const;

 private:
  using Task = std::move_only_function<void()>;

  // Runs `work` on the worker for `key` and resumes the caller with its result.
  template <class T>
  boost::asio::awaitable<T> runOn(std::string key, std::move_only_function<T()> work);

  // Queues `task` for `key` behind every task queued for that key before it, starting the
  // key's worker if it has none. Fails only when no thread can be started; `task` is then
  // left untouched.
  base::Status enqueue(const std::string& key, Task&& task);

  // The worker's body: runs the key's tasks until its queue has stayed empty for
  // `workerLinger`, then ends.
  void drain(std::string key);

  // How long an idle worker waits for its device's next job before it ends: a printer in use
  // gets job after job without a thread started for each.
  static constexpr std::chrono::seconds workerLinger{5};

  struct DeviceQueue {
    std::deque<Task> tasks;
    std::condition_variable more;
  };

  void recordStatus(const std::string& key, PrinterStatus status);
  // Queues a reading of the printer at `path` (whose real path is `key`) unless one waits already.
  void queueReading(const std::string& key, const std::string& path);

  const PrinterAccess& printers_;
  mutable std::mutex mu_;
  std::condition_variable allDone_;
  // One entry per key with a live worker; the entry goes when its worker ends. Shared, so that
  // a job's sender can signal the queue after releasing the lock even if the worker ends then.
  std::map<std::string, std::shared_ptr<DeviceQueue>> queues_;
  int workers_ = 0;
  bool stopping_ = false;  // the queue is being destroyed: idle workers end at once
  struct Reading {
    PrinterStatus status;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Reading> statuses_;  // by real path
  std::set<std::string> readingsQueued_;     // real paths with a reading waiting
};

}  // namespace qpa::printer
