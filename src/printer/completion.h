// Handing a result from a worker thread back to the coroutine that awaits it: the result is
// posted to the coroutine's own executor, so the coroutine never resumes on the worker.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace qpa::printer {

// Carries a worker's result back to the coroutine awaiting it, on that coroutine's executor.
// Until then the work guard keeps the executor's event loop from running out of work.
template <class T, class Handler>
class Completion {
 public:
  template <class Fallback>
  Completion(Handler handler, const Fallback& fallback)
      : work_(
            boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, fallback))),
        handler_(std::move(handler)) {}

  // Called once, from any thread.
  void complete(T result) {
    boost::asio::post(work_.get_executor(),
                      [handler = std::move(handler_), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                      });
    work_.reset();
  }

 private:
  boost::asio::executor_work_guard<
      boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>>
      work_;
  Handler handler_;
};

}  // namespace qpa::printer
