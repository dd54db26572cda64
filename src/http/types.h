// What a route handler sees of HTTP: a small view of the request and a reply to fill in.
// No socket and no Beast types: tests and fuzzers drive handlers with these alone.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qpa::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// How reading a request body ended.
enum class BodyEnd {
  complete,  // the whole body was delivered
  stopped,   // the sink said it had enough
  tooLarge,  // the body passed the cap; what came before the cap was delivered
  failed,    // the connection failed or the read deadline passed
};

// The request body, read on demand. The socket layer enforces the cap and the read deadline.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Delivers the body's bytes to `sink` in order, in as many pieces as they arrive, until the
  // body ends, the sink returns false, or the read fails. A body is read at most once.
  virtual boost::asio::awaitable<BodyEnd> read(std::function<bool(std::string_view)> sink) = 0;
  // The length the request's Content-Length header declares, when it has one: known before a
  // byte of the body is read, so that a body too large to take can be refused at once.
  virtual std::optional<std::uint64_t> declaredLength() const { return std::nullopt; }
};

// A body held in memory, for tests and fuzzers; `cap` works as the socket layer's cap does.
class MemoryBody final : public BodyReader {
 public:
  explicit MemoryBody(std::string data, size_t cap = static_cast<size_t>(-1), size_t piece = 65536)
      : data_(std::move(data)), cap_(cap), piece_(piece) {}
  boost::asio::awaitable<BodyEnd> read(std::function<bool(std::string_view)> sink) override;
  std::optional<std::uint64_t> declaredLength() const override { return declared_; }
  // Makes the body claim `length` as its Content-Length, whatever its data's size.
  void declareLength(std::uint64_t length) { declared_ = length; }

 private:
  std::string data_;
  size_t cap_;
  size_t piece_;
  std::optional<std::uint64_t> declared_;
};

// Whether a request's caller is still there to take its reply. The socket layer marks it gone
// when the connection closes or the reply's deadline passes while the handler works; any thread
// may read it, so work handed to another thread can ask before it does anything that lasts.
class CallerPresence {
 public:
  bool gone() const { return gone_.load(std::memory_order_acquire); }
  void markGone() { gone_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> gone_{false};
};

struct Request {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // percent-decoded path of the target
  std::string host;    // from an absolute target, else the Host header; may carry a port
  Fields headers;      // in arrival order, names as sent
  BodyReader* body = nullptr;
  // Starts watching the connection for its caller going away and gives the presence it marks;
  // called once the body has been read, since unread body bytes look like a live caller. Empty
  // when nothing can watch (a request held in memory); later calls give the same presence.
  std::function<std::shared_ptr<const CallerPresence>()> watchCaller;

  // The first value of the named header (ASCII case-insensitive name), or "".
  std::string_view header(std::string_view name) const;
};

class Response {
 public:
  // Sets a header, replacing every earlier value of it.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The first value of the named header, or "".
  std::string_view get(std::string_view name) const;
  // Fixes the status; later calls change nothing, as once the status line has gone out.
  void writeHeader(int status);
  // Appends to the body; the status becomes 200 if none was fixed.
  void write(std::string_view data);

  int status() const { return status_ == 0 ? 200 : status_; }
  bool written() const { return status_ != 0; }
  const Fields& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  std::string& body() { return body_; }
  // Asks the connection to close after this reply ("Connection: close").
  void closeAfter() { close_ = true; }
  bool closing() const { return close_; }

 private:
  int status_ = 0;
  Fields headers_;
  std::string body_;
  bool close_ = false;
};

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

// The refusal form of every guard and handler: text/plain, nosniff, the message and a newline.
// Headers set earlier stay, except Content-Length.
void replyText(Response& res, std::string_view message, int status);

// ASCII case-insensitive comparison, as header names are compared.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace qpa::http
