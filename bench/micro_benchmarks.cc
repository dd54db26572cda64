// How long a print job takes from request body to device bytes: reading the JSON body into a
// printRequest and decoding its base64 payload.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base64.h"
#include "print_request.h"

namespace {

// Hands out a body held elsewhere in fixed pieces, as the socket layer would, without copying
// it first.
class ViewBody final : public http::BodyReader {
 public:
  ViewBody(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  boost::asio::awaitable<http::BodyEnd> read(std::function<bool(std::string_view)> sink) override {
    std::string_view rest = data_;
    while (!rest.empty()) {
      const std::string_view piece = rest.substr(0, piece_);
      rest.remove_prefix(piece.size());
      if (!sink(piece)) co_return http::BodyEnd::stopped;
    }
    co_return http::BodyEnd::complete;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

// Base64 text with a line break after every `lineLength` characters, the break written as the
// JSON escapes \r\n so that the text can stand inside a JSON string.
std::string encodeBase64(const std::string& bytes, size_t lineLength) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t column = 0;
  auto put = [&](char c) {
    out.push_back(c);
    if (lineLength != 0 && ++column == lineLength) {
      out.append("\\r\\n");
      column = 0;
    }
  };
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    put(alphabet[v >> 18 & 63]);
    put(alphabet[v >> 12 & 63]);
    put(i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=');
    put(i + 2 < bytes.size() ? alphabet[v & 63] : '=');
  }
  return out;
}

// A request body of about `bodyBytes` bytes carrying random job bytes.
std::string makeBody(size_t bodyBytes, size_t lineLength) {
  const std::string head = R"({"printer":"/dev/usb/lp0","dataBase64":")";
  const std::string tail = R"("})";
  // Three job bytes become four characters, plus four for each escaped line break.
  const double perByte = 4.0 / 3.0 * (lineLength == 0 ? 1.0 : 1.0 + 4.0 / lineLength);
  std::string job(static_cast<size_t>((bodyBytes - head.size() - tail.size()) / perByte), '\0');
  std::mt19937_64 random(1);
  for (auto& b : job) b = static_cast<char>(random());
  return head + encodeBase64(job, lineLength) + tail;
}

// Arguments: body size in MiB, line length of the base64 text (0: one line), piece size.
void BM_DecodeJob(benchmark::State& state) {
  const std::string body =
      makeBody(static_cast<size_t>(state.range(0)) << 20, static_cast<size_t>(state.range(1)));
  const size_t piece = static_cast<size_t>(state.range(2));
  size_t jobBytes = 0;
  for (auto _ : state) {
    ViewBody reader(body, piece);
    http::Request req;
    req.body = &reader;
    printRequest dest;
    std::optional<Status> status;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, decodeBody(req, dest),
                          [&](std::exception_ptr, Status s) { status = std::move(s); });
    io.run();
    if (!status || !*status) {
      state.SkipWithError("decodeBody failed");
      return;
    }
    const std::optional<std::string> job = decodeBase64(dest.DataBase64);
    if (!job) {
      state.SkipWithError("decodeBase64 failed");
      return;
    }
    jobBytes = job->size();
    benchmark::DoNotOptimize(job->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["job_bytes"] = static_cast<double>(jobBytes);
}

// The body as read from the socket, then decoded; separately, the base64 step alone.
BENCHMARK(BM_DecodeJob)
    ->Args({6, 0, 64 << 10})
    ->Args({6, 0, 8 << 10})
    ->Args({6, 76, 64 << 10})
    ->Unit(benchmark::kMillisecond);

void BM_DecodeBase64Only(benchmark::State& state) {
  const std::string body = makeBody(6 << 20, 0);
  const size_t start = body.find("dataBase64\":\"") + 13;
  const std::string_view text(body.data() + start, body.size() - start - 2);
  for (auto _ : state) {
    auto job = decodeBase64(text);
    benchmark::DoNotOptimize(job);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBase64Only)->Unit(benchmark::kMillisecond);

// For scale: carrying the same 6 MiB body from one socket to another over 127.0.0.1, the
// least the transfer from a browser to the agent can take.
void BM_LoopbackTransfer(benchmark::State& state) {
  const std::string body = makeBody(6 << 20, 0);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("cannot listen on 127.0.0.1");
    return;
  }
  const int sender = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  const int receiver = accept(listener, nullptr, nullptr);
  std::vector<char> buffer(64 << 10);
  for (auto _ : state) {
    std::thread writer([&] {
      size_t sent = 0;
      while (sent < body.size()) {
        const ssize_t n = write(sender, body.data() + sent, body.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    });
    size_t received = 0;
    while (received < body.size()) {
      const ssize_t n = read(receiver, buffer.data(), buffer.size());
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  close(receiver);
  close(sender);
  close(listener);
}
BENCHMARK(BM_LoopbackTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
