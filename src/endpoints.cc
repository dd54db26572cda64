#include "endpoints.h"

#include <boost/json/parse.hpp>
#include <cerrno>
#include <optional>

#include "job_keys.h"
#include "http/json_write.h"
#include "base/log.h"
#include "print_request.h"
#include "base/quote.h"
#include "printer/test_ticket.h"

namespace qpa {

using boost::asio::awaitable;

namespace {

void writeError(http::Response& res, int status, std::string_view message) {
  http::JsonWriter json;
  json.beginObject().key("error").string(message).endObject();
  http::writeJSON(res, status, json);
}

void writePrinted(http::Response& res) {
  http::JsonWriter json;
  json.beginObject().key("status").string("printed").endObject();
  http::writeJSON(res, 200, json);
}

void writeNames(http::JsonWriter& json, const std::vector<std::string>& names) {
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
  base::Result<std::string> read = readIdempotencyKey(req);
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
  agent.cache.ensureFresh(printer::activeRefresh);
  if (std::string why = agent.cache.printerUnreachable(printer); !why.empty()) {
    base::logLine("{} refused: {}", what, why);
    writeError(res, 503, why);
    co_return false;
  }
  std::size_t size = bytes.size();
  // The job's bytes count against the budget of its device file (the queue's own key) until the
  // job has ended. A printer that cannot be resolved is left to the queue to refuse.
  std::optional<printer::JobBudget::Hold> hold;
  if (auto device = agent.printers.resolveDeviceFile(printer)) {
    auto taken = agent.budget.take(device->realPath, printer, size);
    if (!taken) {
      base::logLine("{} refused: {}", what, taken.error().message());
      writeError(res, 503, taken.error().message());
      co_return false;
    }
    hold.emplace(std::move(*taken));
  }
  // Named, never a temporary of the co_await (the README's "Coroutines" says why).
  auto sending =
      agent.queue.send(printer, std::move(bytes), std::move(started), std::move(abandoned));
  if (auto sent = co_await std::move(sending); !sent) {
    if (sent.error().sysErrno() == ECANCELED) {
      // Only a retry that came just as the job was dropped can still read this reply.
      base::logLine("{} to {} dropped unprinted: {}", what, base::quote(printer), sent.error().message());
      writeError(res, 503, "the caller went away before the job started; nothing was printed");
      co_return false;
    }
    base::logLine("{} failed: {}", what, sent.error().message());
    // A printer out of paper or taking no data cannot print now but may once someone sees to
    // it: 503, the code of a service that is unavailable for the moment, tells the web
    // application to let the user fix the printer and try again rather than report a fault.
    const int err = sent.error().sysErrno();
    const bool stopped = err == ENOSPC || err == ETIMEDOUT;
    writeError(res, stopped ? 503 : 500, sent.error().message());
    co_return true;
  }
  if (what == "print")
    base::logLine("printed {} bytes to {}", size, base::quoteBounded(printer));
  else
    base::logLine("test ticket sent to {}", base::quoteBounded(printer));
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
      base::logLine("{} refused: key {} came before with another job", what, base::quote(key));
      writeError(res, 422, "Idempotency-Key was already used with a different job");
      co_return;
    case JobKeys::Claim::Kind::replay:
      base::logLine("{} not repeated: key {} already {}", what, base::quote(key),
           claim.reply.status == 200 ? "printed" : "failed");
      writeReply(res, claim.reply);
      co_return;
    case JobKeys::Claim::Kind::wait: {
      base::logLine("{} not repeated: key {} waits for its job", what, base::quote(key));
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
awaitable<bool> readJob(Agent& agent, http::Request& req, http::Response& res, PrintRequest& job,
                        DecodedPayload* payload, std::string_view what) {
  const PayloadUse use = payload != nullptr ? PayloadUse::decode : PayloadUse::ignore;
  if (auto decoded = co_await decodeBody(req, job, use, payload); !decoded) {
    writeError(res, 400, decoded.error().message());
    co_return false;
  }
  if (auto valid = agent.printers.validatePrintTarget(job.printer); !valid) {
    base::logLine("{} refused: {}", what, valid.error().message());
    writeError(res, 400, valid.error().message());
    co_return false;
  }
  co_return true;
}

}  // namespace

awaitable<void> handleHealth(Agent& agent, http::Request& req, http::Response& res) {
  if (!agent.origins.cors(res, req, false)) co_return;
  std::vector<std::string> printers = agent.cache.cachedPrinters();
  printer::PrinterList states = agent.cache.cachedStates();
  http::JsonWriter json;
  json.beginObject().key("platform").string(base::agentPlatform).key("printerStates");
  if (states) {
    json.beginArray();
    for (const auto& state : *states) {
      json.beginObject()
          .key("name")
          .string(state.name)
          .key("online")
          .boolean(state.online)
          .endObject();
    }
    json.endArray();
  } else {
    json.null();
  }
  json.key("printers");
  writeNames(json, printers);
  json.key("status").string("ok").key("version").string(base::agentVersion).endObject();
  http::writeJSON(res, 200, json);
}

awaitable<void> handlePrinters(Agent& agent, http::Request& req, http::Response& res) {
  if (!agent.origins.cors(res, req, false)) co_return;
  http::JsonWriter json;
  writeNames(json, agent.cache.cachedPrinters());
  http::writeJSON(res, 200, json);
}

awaitable<void> handlePrinterDetails(Agent& agent, http::Request& req, http::Response& res) {
  if (!agent.origins.cors(res, req, false)) co_return;
  printer::PrinterList states = agent.cache.cachedStates();
  http::JsonWriter json;
  auto optional = [&json](std::string_view value) {
    if (value.empty())
      json.null();
    else
      json.string(value);
  };
  json.beginObject().key("printers").beginArray();
  if (states) {
    for (const printer::PrinterState& state : *states) {
      const printer::PrinterIdentity& id = state.identity;
      json.beginObject().key("commandSet");
      optional(id.commandSet);
      json.key("label").string(printer::printerLabel(id, state.name)).key("manufacturer");
      optional(id.manufacturer);
      json.key("model");
      optional(id.model);
      json.key("name").string(state.name).key("serial");
      optional(id.serial);
      json.key("status").string(printer::statusName(agent.queue.lastStatus(state.name))).endObject();
      // A page that asks again soon sees the printer as it is then, not as the list found it.
      agent.queue.refreshStatus(state.name, std::chrono::seconds(1));
    }
  }
  json.endArray().endObject();
  http::writeJSON(res, 200, json);
}

awaitable<void> handlePrint(Agent& agent, http::Request& req, http::Response& res) {
  if (!admitPost(agent, req, res)) co_return;
  std::string key;
  if (!readKey(req, res, key)) co_return;
  PrintRequest job;
  // The payload is decoded while the body arrives, so the job is held once, as bytes; a bad
  // payload is still reported only after the printer has been checked.
  DecodedPayload payload;
  if (!co_await readJob(agent, req, res, job, &payload, "print")) co_return;
  if (!payload.valid || payload.bytes.empty()) {
    writeError(res, 400, "dataBase64 missing or invalid");
    co_return;
  }
  auto caller = watchCaller(req);
  if (!key.empty()) {
    auto keyed = sendKeyedJob(agent, res, key, job.printer, std::move(payload.bytes), "print",
                              std::move(caller));
    co_await std::move(keyed);
    co_return;
  }
  auto sending = sendJob(agent, res, job.printer, std::move(payload.bytes), "print", nullptr,
                         callerGone(std::move(caller)));
  co_await std::move(sending);
}

awaitable<void> handleTest(Agent& agent, http::Request& req, http::Response& res) {
  if (!admitPost(agent, req, res)) co_return;
  std::string key;
  if (!readKey(req, res, key)) co_return;
  PrintRequest job;
  if (!co_await readJob(agent, req, res, job, nullptr, "test print")) co_return;
  auto caller = watchCaller(req);
  if (!key.empty()) {
    auto keyed =
        sendKeyedJob(agent, res, key, job.printer, printer::testTicket(), "test print", std::move(caller));
    co_await std::move(keyed);
    co_return;
  }
  auto sending = sendJob(agent, res, job.printer, printer::testTicket(), "test print", nullptr,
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
  http::JsonWriter json;
  json.beginObject();
  if (report.state == JobState::failed) json.key("error").string(errorText(report.reply.body));
  json.key("state").string(jobStateName(report.state)).endObject();
  http::writeJSON(res, 200, json);
}

awaitable<void> handleSetup(Agent& agent, http::Request& req, http::Response& res) {
  if (!admitPost(agent, req, res)) co_return;
  base::Result<std::string> ready = co_await agent.queue.setup();
  if (!ready) {
    writeError(res, 500, ready.error().message());
    co_return;
  }
  http::JsonWriter json;
  json.beginObject().key("message").string(*ready).endObject();
  http::writeJSON(res, 200, json);
}

awaitable<void> handleSetupScript(Agent& agent, http::Request& req, http::Response& res) {
  if (!agent.origins.cors(res, req, false)) co_return;
  http::replyText(res, "404 page not found", 404);
}

}  // namespace qpa
