#include "printer/queue.h"

#include <malloc.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "printer/completion.h"

namespace qpa::printer {

PrintQueue::PrintQueue(const PrinterAccess& printers) : printers_(printers) {}

PrintQueue::~PrintQueue() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (auto& [key, queue] : queues_) queue->more.notify_all();
  allDone_.wait(lock, [this] { return workers_ == 0; });
}

boost::asio::awaitable<base::Status> PrintQueue::send(PrintDevice device, std::string bytes,
                                                      std::move_only_function<void()> started,
                                                      std::move_only_function<bool()> abandoned) {
  // Jobs are kept apart per device file, so the same file reached through a link or an unclean
  // path shares one queue. The queue is chosen before the coroutine yields, so jobs keep the
  // order they arrived in. The operation is named, never a temporary of the co_await (the
  // README's "Coroutines" says why).
  std::string key = device.realPath;
  auto job = runOn<base::Status>(
      std::move(key),
      [this, device = std::move(device), bytes = std::move(bytes), started = std::move(started),
       abandoned = std::move(abandoned)]() mutable -> base::Status {
        // Asked as late as can be, so a caller who went while the job waited behind a stuck
        // one finds nothing printed.
        if (abandoned && abandoned()) {
          return base::fail(base::Error::system("its caller went away before it started", ECANCELED,
                                                base::ErrorKind::unavailable));
        }
        if (started) started();
        std::optional<PrinterStatus> after;
        base::Status sent = printers_.sendToPrinter(device, bytes, &after);
        if (after) recordStatus(device.realPath, *after);
        // After a job that printed the status is read next on this worker, once the caller has
        // its reply: a reading can take a USB round trip the reply need not wait for.
        if (sent) queueReading(device.realPath, device.realPath);
        return sent;
      });
  co_return co_await std::move(job);
}

boost::asio::awaitable<base::Result<std::string>> PrintQueue::setup(std::string key) {
  auto check =
      runOn<base::Result<std::string>>(std::move(key), [this] { return printers_.setupPrinter(); });
  co_return co_await std::move(check);
}

void PrintQueue::refreshStatus(const PrinterState& state, std::chrono::nanoseconds olderThan) {
  const std::string& key = state.realPath;
  {
    std::lock_guard lock(mu_);
    if (auto it = statuses_.find(key);
        it != statuses_.end() && std::chrono::steady_clock::now() - it->second.at < olderThan) {
      return;
    }
  }
  queueReading(key, state.name);
}

void PrintQueue::queueReading(const std::string& key, const std::string& path) {
  {
    std::lock_guard lock(mu_);
    // Behind a stuck job, one waiting reading is enough: the job records the status when it ends.
    if (!readingsQueued_.insert(key).second) return;
  }
  Task reading = [this, key, path] {
    {
      std::lock_guard lock(mu_);
      readingsQueued_.erase(key);
    }
    recordStatus(key, printers_.readStatus(path));
  };
  if (auto started = enqueue(key, std::move(reading)); !started) {
    std::lock_guard lock(mu_);
    readingsQueued_.erase(key);
  }
}

PrinterStatus PrintQueue::lastStatus(const PrinterState& state) const {
  std::lock_guard lock(mu_);
  auto it = statuses_.find(state.realPath);
  return it == statuses_.end() ? PrinterStatus::unknown : it->second.status;
}

void PrintQueue::recordStatus(const std::string& key, PrinterStatus status) {
  std::lock_guard lock(mu_);
  statuses_[key] = Reading{status, std::chrono::steady_clock::now()};
}

template <class T>
boost::asio::awaitable<T> PrintQueue::runOn(std::string key, std::move_only_function<T()> work) {
  auto caller = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
      // Runs before this coroutine suspends, so the references to its locals stay valid.
      [this, &caller, &key, &work](auto handler) {
        auto done = std::make_shared<Completion<T, decltype(handler)>>(std::move(handler), caller);
        Task task = [done, work = std::move(work)]() mutable {
          T result = work();
          // The job's bytes go before its caller resumes: a client that sends its next large
          // job on the reply must not find the last one still held.
          work = nullptr;
          done->complete(std::move(result));
        };
        if (auto started = enqueue(key, std::move(task)); !started) {
          done->complete(T(base::fail(std::move(started.error()))));
        }
      },
      boost::asio::use_awaitable);
}

base::Status PrintQueue::enqueue(const std::string& key, Task&& task) {
  std::unique_lock lock(mu_);
  if (auto it = queues_.find(key); it != queues_.end()) {
    std::shared_ptr<DeviceQueue> queue = it->second;
    queue->tasks.push_back(std::move(task));
    lock.unlock();
    // Signalled after the lock is released: a worker woken under it would only block again on
    // the lock, two more system calls and thread switches for every job.
    queue->more.notify_one();
    return {};
  }
  try {
    // The new worker waits for the lock, so it finds the task queued below.
    std::thread(&PrintQueue::drain, this, key).detach();
  } catch (const std::system_error& e) {
    return base::fail(base::sysError("start print worker for", key, e.code().value()));
  }
  auto queue = std::make_shared<DeviceQueue>();
  queue->tasks.push_back(std::move(task));
  queues_.emplace(key, std::move(queue));
  ++workers_;
  return {};
}

void PrintQueue::drain(std::string key) {
  std::unique_lock lock(mu_);
  auto it = queues_.find(key);
  const std::shared_ptr<DeviceQueue> held = it->second;
  DeviceQueue& queue = *held;
  for (;;) {
    queue.more.wait_for(lock, workerLinger, [&] { return !queue.tasks.empty() || stopping_; });
    if (queue.tasks.empty()) {
      // Ending here keeps the number of threads at most the number of devices in use.
      queues_.erase(it);
      const bool last = --workers_ == 0;
      if (last) allDone_.notify_all();
      lock.unlock();  // nothing of this object is touched from here on
      // The printer has gone quiet: memory that the C library kept from large jobs goes back
      // to the system, so an idle agent is small again.
      if (last) ::malloc_trim(0);
      return;
    }
    Task task = std::move(queue.tasks.front());
    queue.tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // the task's captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace qpa::printer
