/*
 * Keeps one timer per connection armed for the earliest time asked for; when it fires, it either
 * cancels the socket's pending operations or re-arms for the later limit set since.
 */
#include "http/deadline.h"

namespace qpa::http {

Deadline::Deadline(boost::asio::ip::tcp::socket& socket)
    : state_(std::make_shared<State>(socket)) {}

Deadline::~Deadline() {
  state_->socket = nullptr;
  state_->timer.cancel();
}

void Deadline::set(Clock::time_point when) {
  state_->when = when;
  state_->expired = false;
  // A later limit leaves the armed time alone: armed for t+5 s and moved to t+30 s, the timer
  // fires at t+5 s and re-arms for t+30 s.
  if (when < state_->armedFor) arm(state_, when);
}

void Deadline::stop() {
  state_->when = never;
  state_->armedFor = never;
  state_->timer.cancel();
}

void Deadline::arm(const std::shared_ptr<State>& state, Clock::time_point at) {
  state->armedFor = at;
  state->timer.expires_at(at);  // a wait still pending ends as cancelled
  state->timer.async_wait([state](boost::system::error_code ec) {
    if (ec || state->socket == nullptr) return;
    state->armedFor = never;
    if (Clock::now() >= state->when) {
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    } else if (state->when != never) {
      arm(state, state->when);
    }
  });
}

}  // namespace qpa::http
