// The JSON error reply of the agent's endpoints, {"error": message}, and the one place that
// decides its HTTP status from what kind of failure the error is.
#pragma once

#include <string_view>

#include "base/error.h"
#include "http/types.h"

namespace qpa {

// The status that answers an error of `kind`: 400 for an invalid request, 503 for what the
// agent or its printer cannot do now but may soon, 500 for any other failure.
int errorStatus(base::ErrorKind kind);

// Sends {"error": the error's message} as the reply, with the status its kind maps to.
void writeError(http::Response& res, const base::Error& error);

// The same reply with a status that no kind stands for: the 422 of a key sent again with
// another job.
void writeError(http::Response& res, int status, std::string_view message);

}  // namespace qpa
