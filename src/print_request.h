// The body of /print and /test, and reading it from a request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "http/server.h"
#include "http/types.h"

namespace qpa {

struct PrintRequest {
  std::string printer;  // JSON "printer"; empty means the default device
};

// The payload of a print job, decoded from "dataBase64" while the body arrives.
struct DecodedPayload {
  std::string bytes;  // the job's bytes; empty when "dataBase64" is missing, null or empty
  bool valid = true;  // false when the (last) "dataBase64" value is not valid base64
};

// What decodeBody does with the text of "dataBase64", the job's bytes in base64 (its type is
// checked whatever is chosen).
enum class PayloadUse {
  decode,  // decoded into a DecodedPayload as it arrives; the text is never held whole
  ignore,  // passed over
};

// Reads the first JSON value of the request body into `dest`, piece by piece as the body
// arrives, then reads the rest of the body without checking it: whatever follows the value is
// accepted, but the body must arrive whole and within the cap. An empty or all-white-space
// body, and the literal null, are no error and leave `dest` as it was.
//
// Keys match "printer" and "dataBase64" exactly or, failing that, under Unicode simple case
// folding; other keys are skipped whatever their value; of repeated keys the last wins; a null
// value leaves its field as it was. Invalid UTF-8 inside "printer" is kept, each bad byte turned
// into U+FFFD.
//
// Errors: "request body is larger than the 8388608 byte limit" when the body passed the limit
// (or declared a length past it), even after a complete value; "request body did not arrive in
// full" when the value was complete but the read then failed (the body ended early or timed
// out); "invalid JSON body" for anything else (malformed or cut-short JSON, a value of the
// wrong type, a read that failed inside the value), each an invalid request.
//
// The text of "dataBase64" is used as `use` says; `payload` receives it under
// PayloadUse::decode (when given) and is otherwise left alone. Whether the payload is valid
// base64 does not change the Status: the caller decides when to report it. Of repeated
// "dataBase64" keys the last wins; null leaves the payload as it was.
boost::asio::awaitable<base::Status> decodeBody(http::Request& req, PrintRequest& dest,
                                                PayloadUse use, DecodedPayload* payload = nullptr);

}  // namespace qpa
