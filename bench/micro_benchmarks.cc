// Micro-benchmarks of the pieces every request or job passes through: the /health reply, the
// request body of a 6 MiB job read and decoded, the base64 decoder, the loopback host check and
// the printer-cache read. For scale, a loopback transfer of the same body.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent.h"
#include "base/base64.h"
#include "base/options.h"
#include "http/loopback.h"
#include "http/server.h"
#include "print_request.h"
#include "printer/cache.h"
#include "printer/queue.h"

using namespace qpa;
using namespace qpa::base;
using namespace qpa::http;
using namespace qpa::printer;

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

// The request body of the largest job (just under the body cap, about 6 MiB decoded) through
// decodeBody, its payload decoded as it arrives: what /print does with a body before the printer
// write. Arguments: line length of the base64 text (0: one line), piece size as the socket
// delivers it.
void BM_BodyReaderJob(benchmark::State& state) {
  const std::string body = makeBody(bodyCap, static_cast<size_t>(state.range(0)));
  const size_t piece = static_cast<size_t>(state.range(1));
  size_t jobBytes = 0;
  for (auto _ : state) {
    ViewBody reader(body, piece);
    http::Request req;
    req.body = &reader;
    PrintRequest dest;
    DecodedPayload payload;
    std::optional<Status> status;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, decodeBody(req, dest, PayloadUse::decode, &payload),
                          [&](std::exception_ptr, Status s) { status = std::move(s); });
    io.run();
    if (!status || !*status || !payload.valid) {
      state.SkipWithError("decodeBody failed");
      return;
    }
    jobBytes = payload.bytes.size();
    benchmark::DoNotOptimize(payload.bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["job_bytes"] = static_cast<double>(jobBytes);
}
BENCHMARK(BM_BodyReaderJob)
    ->Args({0, 64 << 10})
    ->Args({0, 8 << 10})
    ->Args({76, 64 << 10})
    ->Unit(benchmark::kMillisecond);

// A 2 KiB job's body, the common case.
void BM_BodyReaderSmallJob(benchmark::State& state) {
  const std::string body = makeBody(2 << 10, 0);
  for (auto _ : state) {
    ViewBody reader(body, 64 << 10);
    http::Request req;
    req.body = &reader;
    PrintRequest dest;
    DecodedPayload payload;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, decodeBody(req, dest, PayloadUse::decode, &payload),
                          boost::asio::detached);
    io.run();
    benchmark::DoNotOptimize(payload.bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BodyReaderSmallJob);

// The base64 step alone on the largest job's text: at once, and in the 64 KiB pieces a body
// arrives in.
void BM_Base64(benchmark::State& state) {
  const std::string body = makeBody(bodyCap, static_cast<size_t>(state.range(0)));
  const size_t start = body.find("dataBase64\":\"") + 13;
  std::string text(body.data() + start, body.size() - start - 2);
  // The JSON escapes of the line breaks, as the decoder sees them after the JSON parser.
  for (size_t at; (at = text.find("\\r\\n")) != std::string::npos;) text.replace(at, 4, "\r\n");
  const size_t piece = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    std::string out;
    Base64Decoder decoder(out);
    for (size_t at = 0; at < text.size(); at += piece) {
      decoder.feed(std::string_view(text).substr(at, piece));
    }
    if (!decoder.finish()) {
      state.SkipWithError("decoding failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64)
    ->Args({0, 8 << 20})
    ->Args({0, 64 << 10})
    ->Args({76, 64 << 10})
    ->Unit(benchmark::kMillisecond);

// The /health route as the server calls it once the host has passed: the activity mark, the cache
// reads and the JSON reply.
void BM_HealthReply(benchmark::State& state) {
  Options options;
  options.device = "/dev/usb/lp0";
  Agent agent(options);
  agent.cache.refreshPrinterCache();
  const std::vector<http::Route> routes = agentRoutes(agent);
  const http::Handler* health = nullptr;
  for (const auto& route : routes) {
    if (route.path == "/health") health = &route.handler;
  }
  boost::asio::io_context io;
  size_t replyBytes = 0;
  for (auto _ : state) {
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/health";
    req.host = "127.0.0.1:9110";
    http::Response res;
    boost::asio::co_spawn(io, (*health)(req, res), boost::asio::detached);
    io.run();
    io.restart();
    replyBytes = res.body().size();
    benchmark::DoNotOptimize(res.body().data());
  }
  state.counters["reply_bytes"] = static_cast<double>(replyBytes);
}
BENCHMARK(BM_HealthReply);

void BM_LoopbackHost(benchmark::State& state) {
  static const char* const hosts[] = {"127.0.0.1:9110", "localhost:9110", "[::1]:9110",
                                      "192.168.1.10:9110", "[::ffff:127.0.0.1]:9110"};
  const std::string_view host = hosts[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(loopbackHost(host));
  }
  state.SetLabel(std::string(host));
}
BENCHMARK(BM_LoopbackHost)->DenseRange(0, 4);

// The two reads of /health on a cache holding two printers.
void BM_CacheRead(benchmark::State& state) {
  ActivityRecord activity;
  PrinterCache cache(activity, [] {
    return Result<PrinterList>(std::make_shared<const std::vector<PrinterState>>(
        std::vector<PrinterState>{{"/dev/usb/lp0", true}, {"/dev/usb/lp1", true}}));
  });
  cache.refreshPrinterCache();
  for (auto _ : state) {
    std::vector<std::string> names = cache.cachedPrinters();
    PrinterList states = cache.cachedStates();
    benchmark::DoNotOptimize(names.data());
    benchmark::DoNotOptimize(states.get());
  }
}
BENCHMARK(BM_CacheRead);

// For scale: carrying the largest body from one socket to another over 127.0.0.1, the
// least the transfer from a browser to the agent can take.
void BM_LoopbackTransfer(benchmark::State& state) {
  const std::string body = makeBody(bodyCap, 0);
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

// For scale: one small job through the print queue to /dev/null, from the network thread's
// coroutine to the device's worker and back. The two thread hand-overs are the least a job
// costs beyond its HTTP request, whatever the printer.
void BM_QueueRoundTrip(benchmark::State& state) {
  const PrinterAccess printers("/dev/null");
  PrintQueue queue(printers);
  boost::asio::io_context io{1};
  const std::string job(2048, 'x');
  const PrintDevice device = printers.resolvePrintDevice("/dev/null").value();
  for (auto _ : state) {
    bool ok = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto sending = queue.send(device, job);
          ok = (co_await std::move(sending)).has_value();
        },
        boost::asio::detached);
    io.run();
    io.restart();
    if (!ok) {
      state.SkipWithError("the job to /dev/null failed");
      return;
    }
  }
}
BENCHMARK(BM_QueueRoundTrip)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
