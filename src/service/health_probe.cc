#include "service/health_probe.h"

#include <boost/json/stream_parser.hpp>
#include <string>

#include "http/client.h"
#include "http/types.h"

namespace qpa::service {

namespace {

// Reads the first JSON value of a /health reply; false unless it is an object (or null) whose
// "status" and "version" are strings or null. Keys match exactly or without regard to case.
bool readProbeReply(std::string_view body, std::string& status, std::string& version) {
  boost::json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (ec) return false;
  if (!parser.done()) {
    // The body ended (or the limit was reached) inside the value.
    if (body.size() >= probeBodyLimit) return false;
    parser.finish(ec);
    if (ec) return false;
  }
  boost::json::value value = parser.release();
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (std::string_view field : {"status", "version"}) {
    std::string& dest = field == "status" ? status : version;
    const boost::json::value* chosen = value.as_object().if_contains(field);
    if (chosen == nullptr) {
      for (const auto& [key, v] : value.as_object()) {
        if (http::equalFold(key, field)) chosen = &v;
      }
    }
    if (chosen == nullptr || chosen->is_null()) continue;
    if (!chosen->is_string()) return false;
    dest = std::string(chosen->as_string());
  }
  return true;
}

bool readsAsAgent(std::string_view body) {
  std::string status;
  std::string version;
  if (!readProbeReply(body, status, version)) return false;
  return status == "ok" && !version.empty();
}

}  // namespace

bool probeHealth(std::string_view address, HealthCheck check) {
  base::Result<http::HttpReply> reply =
      http::httpGet(address, "/health", probeTimeout, probeBodyLimit);
  if (!reply) return false;
  switch (check) {
    case HealthCheck::statusOk:
      return reply->status == 200;
    case HealthCheck::agentReply:
      return readsAsAgent(reply->body);
  }
  return false;
}

}  // namespace qpa::service
