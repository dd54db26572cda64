#include "endpoints.h"

#include <boost/json/parse.hpp>
#include <cerrno>
#include <optional>

#include "job_keys.h"
#include "json_write.h"
#include "log.h"
#include "print_request.h"
#include "quote.h"
#include "test_ticket.h"

using boost::asio::awaitable;

namespace {

void writeError(http::Response& res, int status, std::string_view message) {
  JsonWriter json;
  json.beginObject().key("error").string(message).endObject();
  writeJSON(res, status, json);
}

void writePrinted(http::Response& res) {
  JsonWriter json;
  json.beginObject().key("status").string("printed").endObject();
  writeJSON(res, 200, json);
}

void writeNames(JsonWriter& json, const std::vector<std::string>& names) {
  json.beginArray();
  for (const auto& name : names) json.string(name);
  json.endArray();
}

// The guards of the three POST endpoints, in their order: origin, method, custom header.
bool admitPost(Agent& agent, http::Request& req, http::Response& res) {
  if (!agent.origins.cors(res, req, true)) return false;
  if (req.method != "POST") {
    http::replyText(res, "POST only", 405);
    return false;
  }
  return requireHeader(res, req);
}

// The reply of an earlier request sent again: the same status and body.
void writeReply(http::Response& res, const JobReply& reply) {
  res.set("Content-Type", "application/json");
  res.writeHeader(reply.status);
  res.write(reply.body);
}

// The request's Idempotency-Key into `key`, "" when it has none; false when a refusal has been
// written.
bool readKey(const http::Request& req, http::Response& res, std::string& key) {
  Result<std::string> read = readIdempotencyKey(req);
  if (!read) {
    writeError(res, 400, read.error().message());
    return false;
  }
  key = std::move(*read);
  return true;
}

// What the print and test endpoints share once the payload is known: the cache check, the
// device write and the reply. `what` is "print" or "test print"; `started` and `abandoned` go
// to the queue. Answers whether anything of the job may have printed: false when it was refused
// before it was queued, or dropped from the queue because nobody waited for it any more.
awaitable<bool> sendJob(Agent& agent, http::Response& res, const std::string& printer,
                        std::string bytes, std::string_view what,
                        std::move_only_function<void()> started = nullptr,
                        std::move_only_function<bool()> abandoned = nullptr) {
  agent.cache.ensureFresh(activeRefresh);
  if (std::string why = agent.cache.printerUnreachable(printer); !why.empty()) {
    logf("{} refused: {}", what, why);
    writeError(res, 503, why);
    co_return false;
  }
  std::size_t size = bytes.size();
  // The job's bytes count against the budget of its device file (the queue's own key) until the
  // job has ended. A printer that cannot be resolved is left to the queue to refuse.
  std::optional<JobBudget::Hold> hold;
  if (auto device = agent.printers.resolveDeviceFile(printer)) {
    auto taken = agent.budget.take(device->realPath, printer, size);
    if (!taken) {
      logf("{} refused: {}", what, taken.error().message());
      writeError(res, 503, taken.error().message());
      co_return false;
    }
    hold.emplace(std::move(*taken));
  }
  // Awaitables are built apart from their co_await: g++ 12 can destroy a temporary argument of
  // a co_await expression twice.
  auto sending =
      agent.queue.send(printer, std::move(bytes), std::move(started), std::move(abandoned));
  if (auto sent = co_await std::move(sending); !sent) {
    if (sent.error().sysErrno() == ECANCELED) {
      // Only a retry that came just as the job was dropped can still read this reply.
      logf("{} to {} dropped unprinted: {}", what, quote(printer), sent.error().message());
      writeError(res, 503, "the caller went away before the job started; nothing was printed");
      co_return false;
    }
    logf("{} failed: {}", what, sent.error().message());
    // A printer out of paper or taking no data cannot print now but may once someone sees to
    // it: 503, the code of a service that is unavailable for the moment, tells the web
    // application to let the user fix the printer and try again rather than report a fault.
    const int err = sent.error().sysErrno();
    const bool stopped = err == ENOSPC || err == ETIMEDOUT;
    writeError(res, stopped ? 503 : 500, sent.error().message());
    co_return true;
  }
  if (what == "print")
    logf("printed {} bytes to {}", size, quoteBounded(printer));
  else
    logf("test ticket sent to {}", quoteBounded(printer));
  writePrinted(res);
  co_return true;
}

// A job sent with an Idempotency-Key. The key's first request runs the job; a request while it
// is queued or printing waits for its reply; a later one gets that reply again. None of them
// prints a second copy. A job refused before it was queued leaves no trace of its key.
//
// The job is dropped unprinted when every caller of the key has gone before its write started:
// the first request and every one waiting on it. Then the key is forgotten as well, so a later
// retry prints it.
awaitable<void> sendKeyedJob(Agent& agent, http::Response& res, const std::string& key,
                             const std::string& printer, std::string bytes, std::string_view what,
                             std::shared_ptr<const http::CallerPresence> caller) {
  JobKeys::Claim claim = agent.jobKeys.claim(key, jobDigest(what, printer, bytes));
  switch (claim.kind) {
    case JobKeys::Claim::Kind::conflict:
      logf("{} refused: key {} came before with another job", what, quote(key));
      writeError(res, 422, "Idempotency-Key was already used with a different job");
      co_return;
    case JobKeys::Claim::Kind::replay:
      logf("{} not repeated: key {} already {}", what, quote(key),
           claim.reply.status == 200 ? "printed" : "failed");
      writeReply(res, claim.reply);
      co_return;
    case JobKeys::Claim::Kind::wait: {
      logf("{} not repeated: key {} waits for its job", what, quote(key));
      std::string().swap(bytes);  // the first request holds the job's bytes
      auto waiting = agent.jobKeys.outcome(claim, std::move(caller));
      JobReply reply = co_await std::move(waiting);
      writeReply(res, reply);
      co_return;
    }
    case JobKeys::Claim::Kind::run:
      break;
  }
  JobKeys::Ticket ticket = std::move(*claim.ticket);
  auto sending = sendJob(agent, res, printer, std::move(bytes), what, ticket.startMark(),
                         ticket.abandonedCheck(std::move(caller)));
  const bool mayHavePrinted = co_await std::move(sending);
  JobReply reply{res.status(), res.body()};
  if (mayHavePrinted)
    ticket.finish(std::move(reply));
  else
    ticket.release(std::move(reply));
}

// The request's caller, watched from now on until its reply; null when nothing can watch it.
std::shared_ptr<const http::CallerPresence> watchCaller(const http::Request& req) {
  return req.watchCaller ? req.watchCaller() : nullptr;
}

// The check for a job without a key: its one caller has gone.
std::move_only_function<bool()> callerGone(std::shared_ptr<const http::CallerPresence> caller) {
  if (caller == nullptr) return nullptr;
  return [caller = std::move(caller)] { return caller->gone(); };
}

// The "error" text of a JSON error reply, or "" when it has none.
std::string errorText(std::string_view body) {
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return std::string();
  const boost::json::value* error = value.as_object().if_contains("error");
  if (error == nullptr || !error->is_string()) return std::string();
  return std::string(error->as_string());
}

// Reads the request and checks its printer; false when a reply has been written. The payload is
// decoded into `payload` as the body arrives when one is given, and passed over otherwise.
awaitable<bool> readJob(Agent& agent, http::Request& req, http::Response& res, printRequest& job,
                        decodedPayload* payload, std::string_view what) {
  const PayloadUse use = payload != nullptr ? PayloadUse::decode : PayloadUse::ignore;
  if (auto decoded = co_await decodeBody(req, job, use, payload); !decoded) {
    writeError(res, 400, decoded.error().message());
    co_return false;
  }
  if (auto valid = agent.printers.validatePrintTarget(job.Printer); !valid) {
    logf("{} refused: {}", what, valid.error().message());
    writeError(res, 400, valid.error().message());
    co_return false;
  }
  co_return true;
}

}  // namespace

awaitable<void> handleHealth(Agent& agent, http::Request& req, http::Response& res) {
  if (!agent.origins.cors(res, req, false)) co_return;
  std::vector<std::string> printers = agent.cache.cachedPrinters();
  PrinterList states = agent.cache.cachedStates();
  JsonWriter json;
  json.beginObject().key("platform").string(agentPlatform).key("printerStates");
  if (states) {
    json.beginArray();
    for (const auto& state : *states) {
      json.beginObject()
          .key("name")
          .string(state.Name)
          .key("online")
          .boolean(state.Online)
          .endObject();
    }
    json.endArray();
  } else {
    json.null();
  }
  json.key("printers");
  writeNames(json, printers);
  json.key("status").string("ok").key("version").string(agentVersion).endObject();
  writeJSON(res, 200, json);
}

awaitable<void> handlePrinters(Agent& agent, http::Request& req, http::Response& res) {
  if (!agent.origins.cors(res, req, false)) co_return;
  JsonWriter json;
  writeNames(json, agent.cache.cachedPrinters());
  writeJSON(res, 200, json);
}

awaitable<void> handlePrinterDetails(Agent& agent, http::Request& req, http::Response& res) {
  if (!agent.origins.cors(res, req, false)) co_return;
  PrinterList states = agent.cache.cachedStates();
  JsonWriter json;
  auto optional = [&json](std::string_view value) {
    if (value.empty())
      json.null();
    else
      json.string(value);
  };
  json.beginObject().key("printers").beginArray();
  if (states) {
    for (const printerState& state : *states) {
      const PrinterIdentity& id = state.Identity;
      json.beginObject().key("commandSet");
      optional(id.CommandSet);
      json.key("label").string(printerLabel(id, state.Name)).key("manufacturer");
      optional(id.Manufacturer);
      json.key("model");
      optional(id.Model);
      json.key("name").string(state.Name).key("serial");
      optional(id.Serial);
      json.key("status").string(statusName(agent.queue.lastStatus(state.Name))).endObject();
      // A page that asks again soon sees the printer as it is then, not as the list found it.
      agent.queue.refreshStatus(state.Name, std::chrono::seconds(1));
    }
  }
  json.endArray().endObject();
  writeJSON(res, 200, json);
}

awaitable<void> handlePrint(Agent& agent, http::Request& req, http::Response& res) {
  if (!admitPost(agent, req, res)) co_return;
  std::string key;
  if (!readKey(req, res, key)) co_return;
  printRequest job;
  // The payload is decoded while the body arrives, so the job is held once, as bytes; a bad
  // payload is still reported only after the printer has been checked.
  decodedPayload payload;
  if (!co_await readJob(agent, req, res, job, &payload, "print")) co_return;
  if (!payload.valid || payload.bytes.empty()) {
    writeError(res, 400, "dataBase64 missing or invalid");
    co_return;
  }
  auto caller = watchCaller(req);
  if (!key.empty()) {
    auto keyed = sendKeyedJob(agent, res, key, job.Printer, std::move(payload.bytes), "print",
                              std::move(caller));
    co_await std::move(keyed);
    co_return;
  }
  auto sending = sendJob(agent, res, job.Printer, std::move(payload.bytes), "print", nullptr,
                         callerGone(std::move(caller)));
  co_await std::move(sending);
}

awaitable<void> handleTest(Agent& agent, http::Request& req, http::Response& res) {
  if (!admitPost(agent, req, res)) co_return;
  std::string key;
  if (!readKey(req, res, key)) co_return;
  printRequest job;
  if (!co_await readJob(agent, req, res, job, nullptr, "test print")) co_return;
  auto caller = watchCaller(req);
  if (!key.empty()) {
    auto keyed =
        sendKeyedJob(agent, res, key, job.Printer, testTicket(), "test print", std::move(caller));
    co_await std::move(keyed);
    co_return;
  }
  auto sending = sendJob(agent, res, job.Printer, testTicket(), "test print", nullptr,
                         callerGone(std::move(caller)));
  co_await std::move(sending);
}

awaitable<void> handleJob(Agent& agent, http::Request& req, http::Response& res) {
  if (!admitPost(agent, req, res)) co_return;
  std::string key;
  if (!readKey(req, res, key)) co_return;
  if (key.empty()) {
    writeError(res, 400, "Idempotency-Key header required");
    co_return;
  }
  JobKeys::Report report = agent.jobKeys.report(key);
  JsonWriter json;
  json.beginObject();
  if (report.state == JobState::failed) json.key("error").string(errorText(report.reply.body));
  json.key("state").string(jobStateName(report.state)).endObject();
  writeJSON(res, 200, json);
}

awaitable<void> handleSetup(Agent& agent, http::Request& req, http::Response& res) {
  if (!admitPost(agent, req, res)) co_return;
  Result<std::string> ready = co_await agent.queue.setup();
  if (!ready) {
    writeError(res, 500, ready.error().message());
    co_return;
  }
  JsonWriter json;
  json.beginObject().key("message").string(*ready).endObject();
  writeJSON(res, 200, json);
}

awaitable<void> handleSetupScript(Agent& agent, http::Request& req, http::Response& res) {
  if (!agent.origins.cors(res, req, false)) co_return;
  http::replyText(res, "404 page not found", 404);
}
