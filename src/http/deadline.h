// A connection's time limit: one timer that cancels the socket's pending operations when the
// limit then in force passes.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace qpa::http {

using Clock = std::chrono::steady_clock;

// All of a connection's time limits on one timer. Most requests only move the limit later,
// which costs nothing: the timer stays armed for the earlier time and, when it fires before the
// limit, re-arms for the limit then in force. Only a limit earlier than the armed time re-arms
// it at once. (Arming a timer for every read and write was two timer system calls a request.)
// When the limit passes, the socket's pending operations are cancelled; the connection stays
// open, so a handler can still answer a read that timed out.
class Deadline {
 public:
  explicit Deadline(boost::asio::ip::tcp::socket& socket);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Operations still pending at `when` are cancelled then; a time already past cancels at once.
  void set(Clock::time_point when);
  void after(Clock::duration span) { set(Clock::now() + span); }
  // No limit any more: the connection is closed, and its timer should not keep the event loop
  // running until it fires.
  void stop();

  // Whether the limit passed and cancelled what was pending; the next set() clears it.
  bool expired() const { return state_->expired; }
  // Whether the limit has passed: an operation started now would be cancelled at once.
  bool passed() const { return Clock::now() >= state_->when; }

 private:
  static constexpr Clock::time_point never = Clock::time_point::max();

  // Shared with the timer's handler, which may run after the connection has gone.
  struct State {
    explicit State(boost::asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    boost::asio::ip::tcp::socket* socket;  // null once the connection has gone
    boost::asio::steady_timer timer;
    Clock::time_point when = never;
    Clock::time_point armedFor = never;
    bool expired = false;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at);

  std::shared_ptr<State> state_;
};

}  // namespace qpa::http
