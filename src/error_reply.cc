#include "error_reply.h"

#include "http/json_write.h"

namespace qpa {

int errorStatus(base::ErrorKind kind) {
  switch (kind) {
    case base::ErrorKind::invalid:
      return 400;
    case base::ErrorKind::unavailable:
      // Tells the web application to let the user fix the printer and try again rather than
      // report a fault.
      return 503;
    case base::ErrorKind::internal:
      break;
  }
  return 500;
}

void writeError(http::Response& res, const base::Error& error) {
  writeError(res, errorStatus(error.kind()), error.message());
}

void writeError(http::Response& res, int status, std::string_view message) {
  http::JsonWriter json;
  json.beginObject().key("error").string(message).endObject();
  http::writeJSON(res, status, json);
}

}  // namespace qpa
