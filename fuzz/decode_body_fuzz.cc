// The streaming reader of the /print and /test body. The first input byte picks how the body is
// cut into pieces; the outcome must not depend on the cut, and a body past the cap is never
// accepted, whatever it holds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "http/types.h"
#include "print_request.h"

using namespace qpa;
using namespace qpa::base;
using namespace qpa::http;

namespace {

// What one decodeBody run left behind: whether it succeeded, its error message, and the fields and
// payload it filled, kept so that runs of one body under different cuts and caps can be compared.
struct Outcome {
  bool ok = false;
  std::string error;
  PrintRequest fields;
  DecodedPayload payload;
};

Outcome decode(std::string body, std::size_t cap, std::size_t piece) {
  http::MemoryBody reader(std::move(body), cap, piece);
  http::Request req;
  req.method = "POST";
  req.body = &reader;
  Outcome out;
  // A known starting value, so that both runs begin with the same fields before decodeBody writes
  // any.
  out.fields.printer = "unset";
  boost::asio::io_context io;
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto reading = decodeBody(req, out.fields, PayloadUse::decode, &out.payload);
        Status status = co_await std::move(reading);
        out.ok = status.has_value();
        if (!status) out.error = status.error().message();
        finished = true;
      },
      [](std::exception_ptr e) {
        // Rethrown out of io.run, so that an exception in decodeBody stops the fuzzer on this
        // input.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  // The coroutine must have run to its end within io.run.
  FUZZ_CHECK(finished);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A cut of 1 to 17 bytes: a first byte of 20 gives 1 + 20 % 17 = 4.
  std::size_t piece = 1 + data[0] % 17;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string tooLarge = "request body is larger than the 8388608 byte limit";
  const std::string invalid = "invalid JSON body";

  // No cap and one piece longer than the body, so the whole body arrives at once; the only failure
  // allowed is bad JSON.
  Outcome whole = decode(body, static_cast<std::size_t>(-1), body.size() + 1);
  FUZZ_CHECK(whole.ok || whole.error == invalid);
  Outcome cut = decode(body, static_cast<std::size_t>(-1), piece);
  FUZZ_CHECK(cut.ok == whole.ok && cut.error == whole.error);
  if (whole.ok) {
    FUZZ_CHECK(cut.fields.printer == whole.fields.printer);
    FUZZ_CHECK(cut.payload.valid == whole.payload.valid);
    FUZZ_CHECK(cut.payload.bytes == whole.payload.bytes);
  }
  if (!body.empty()) {
    // A cap one byte under the body's size, so the body can never be accepted.
    Outcome capped = decode(body, body.size() - 1, piece);
    FUZZ_CHECK(!capped.ok && (capped.error == invalid || capped.error == tooLarge));
  }
  return 0;
}
