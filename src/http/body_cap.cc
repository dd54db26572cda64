#include "http/body_cap.h"

#include <optional>

namespace qpa::http {

using boost::asio::awaitable;

awaitable<BodyEnd> CappedBody::read(std::function<bool(std::string_view)> sink) {
  if (inner_ == nullptr) co_return BodyEnd::complete;
  if (std::optional<std::uint64_t> declared = inner_->declaredLength();
      declared && *declared > cap_) {
    // Refused before a byte is read: the client is not asked to send ("100 Continue") nor kept
    // waiting for a body that could not be taken anyway.
    res_.closeAfter();
    co_return BodyEnd::tooLarge;
  }
  std::uint64_t seen = 0;
  bool over = false;
  // Named, never a temporary of the co_await (the README's "Coroutines" says why).
  auto reading = inner_->read([&](std::string_view piece) {
    if (piece.size() > cap_ - seen) {
      over = true;
      std::string_view room = piece.substr(0, cap_ - seen);
      if (!room.empty()) sink(room);
      return false;
    }
    seen += piece.size();
    return sink(piece);
  });
  BodyEnd end = co_await std::move(reading);
  if (!over) co_return end;
  res_.closeAfter();
  co_return BodyEnd::tooLarge;
}

}  // namespace qpa::http
