#include "endpoints.h"

#include <boost/json/parse.hpp>
#include <cerrno>
#include <optional>

#include "base/log.h"
#include "base/quote.h"
#include "error_reply.h"
#include "http/json_write.h"
#include "job_keys.h"
#include "print_request.h"
#include "printer/test_ticket.h"

namespace qpa {

using boost::asio::awaitable;

namespace {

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

// The guards of the three POST endpoints, in their order: origin, method, custom header. The
// origin policy and the header check answer a request they refuse themselves (the origin policy
// also sets the cross-origin headers of a request it lets through), so this one writes the
// method's refusal too; false when a guard has refused.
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

// What a job prints: the request's payload or the test ticket.
enum class JobKind { print, testTicket };

// How log lines name a job of `kind`; the name is part of its key's digest as well.
std::string_view jobName(JobKind kind) { return kind == JobKind::print ? "print" : "test print"; }

// The line of a job that printed.
void logPrinted(JobKind kind, std::size_t size, std::string_view printer) {
  if (kind == JobKind::print) {
    base::logLine("printed {} bytes to {}", size, base::quoteBounded(printer));
    return;
  }
  base::logLine("test ticket sent to {}", base::quoteBounded(printer));
}

// What the print and test endpoints share once the payload is known: the cache check, the
// device write and the reply. `printer` is the name the request gave, `device` what it resolved
// to; `started` and `abandoned` go to the queue. Answers whether anything of the job may have
// printed: false when it was refused before it was queued, or dropped from the queue because
// nobody waited for it any more.
awaitable<bool> sendJob(Agent& agent, http::Response& res, JobKind kind, const std::string& printer,
                        printer::PrintDevice device, std::string bytes,
                        std::move_only_function<void()> started = nullptr,
                        std::move_only_function<bool()> abandoned = nullptr) {
  const std::string_view name = jobName(kind);
  // A printer plugged in since the list was found is found now, by the refresher: this thread
  // only waits for it. Named, never a temporary of the co_await (the README's "Coroutines" says
  // why).
  auto refreshing = agent.cache.ensureFresh(printer::activeRefresh);
  (void)co_await std::move(refreshing);
  if (auto reachable = agent.cache.printerUnreachable(printer); !reachable) {
    base::logLine("{} refused: {}", name, reachable.error().message());
    writeError(res, reachable.error());
    co_return false;
  }
  const std::size_t size = bytes.size();
  // The job's bytes count against the budget of its device file (the queue's own key) until the
  // job has ended.
  auto hold = agent.budget.take(device.realPath, printer, size);
  if (!hold) {
    base::logLine("{} refused: {}", name, hold.error().message());
    writeError(res, hold.error());
    co_return false;
  }
  auto sending = agent.queue.send(std::move(device), std::move(bytes), std::move(started),
                                  std::move(abandoned));
  if (auto sent = co_await std::move(sending); !sent) {
    if (sent.error().sysErrno() == ECANCELED) {
      // Only a retry that came just as the job was dropped can still read this reply.
      base::logLine("{} to {} dropped unprinted: {}", name, base::quote(printer),
                    sent.error().message());
      writeError(res,
                 base::Error("the caller went away before the job started; nothing was printed",
                             base::ErrorKind::unavailable));
      co_return false;
    }
    base::logLine("{} failed: {}", name, sent.error().message());
    // A printer out of paper or taking no data is unavailable for the moment: the user can fix
    // it and print again. Any other failure is a fault.
    writeError(res, sent.error());
    co_return true;
  }
  logPrinted(kind, size, printer);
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
awaitable<void> sendKeyedJob(Agent& agent, http::Response& res, JobKind kind,
                             const std::string& key, const std::string& printer,
                             printer::PrintDevice device, std::string bytes,
                             std::shared_ptr<const http::CallerPresence> caller) {
  const std::string_view name = jobName(kind);
  JobKeys::Claim claim = agent.jobKeys.claim(key, jobDigest(name, printer, bytes));
  switch (claim.kind) {
    case JobKeys::Claim::Kind::conflict:
      base::logLine("{} refused: key {} came before with another job", name, base::quote(key));
      writeError(res, 422, "Idempotency-Key was already used with a different job");
      co_return;
    case JobKeys::Claim::Kind::replay:
      base::logLine("{} not repeated: key {} already {}", name, base::quote(key),
                    claim.reply.status == 200 ? "printed" : "failed");
      writeReply(res, claim.reply);
      co_return;
    case JobKeys::Claim::Kind::wait: {
      base::logLine("{} not repeated: key {} waits for its job", name, base::quote(key));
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
  auto sending = sendJob(agent, res, kind, printer, std::move(device), std::move(bytes),
                         ticket.startMark(), ticket.abandonedCheck(std::move(caller)));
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

// Sends a job that has passed every check, under its key when the request has one.
awaitable<void> sendRequestedJob(Agent& agent, http::Request& req, http::Response& res,
                                 JobKind kind, const std::string& key, const std::string& printer,
                                 printer::PrintDevice device, std::string bytes) {
  auto caller = watchCaller(req);
  if (!key.empty()) {
    auto keyed = sendKeyedJob(agent, res, kind, key, printer, std::move(device), std::move(bytes),
                              std::move(caller));
    co_await std::move(keyed);
    co_return;
  }
  auto sending = sendJob(agent, res, kind, printer, std::move(device), std::move(bytes), nullptr,
                         callerGone(std::move(caller)));
  (void)co_await std::move(sending);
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

// Reads the request into `job` and resolves its printer, once for the whole job: the device the
// job goes to, or the error to answer with (a refused printer is logged). The payload is decoded
// into `payload` as the body arrives when one is given, and passed over otherwise.
awaitable<base::Result<printer::PrintDevice>> readJob(Agent& agent, http::Request& req,
                                                      PrintRequest& job, DecodedPayload* payload,
                                                      JobKind kind) {
  const PayloadUse use = payload != nullptr ? PayloadUse::decode : PayloadUse::ignore;
  auto reading = decodeBody(req, job, use, payload);
  if (auto decoded = co_await std::move(reading); !decoded) {
    co_return base::fail(std::move(decoded.error()));
  }
  auto device = agent.printers.resolvePrintDevice(job.printer);
  if (!device) base::logLine("{} refused: {}", jobName(kind), device.error().message());
  co_return device;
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
      json.key("status").string(printer::statusName(agent.queue.lastStatus(state))).endObject();
      // A page that asks again soon sees the printer as it is then, not as the list found it.
      agent.queue.refreshStatus(state, std::chrono::seconds(1));
    }
  }
  json.endArray().endObject();
  http::writeJSON(res, 200, json);
}

awaitable<void> handlePrint(Agent& agent, http::Request& req, http::Response& res) {
  if (!admitPost(agent, req, res)) co_return;
  base::Result<std::string> key = readIdempotencyKey(req);
  if (!key) {
    writeError(res, key.error());
    co_return;
  }
  PrintRequest job;
  // The payload is decoded while the body arrives, so the job is held once, as bytes; a bad
  // payload is still reported only after the printer has been checked.
  DecodedPayload payload;
  auto reading = readJob(agent, req, job, &payload, JobKind::print);
  base::Result<printer::PrintDevice> device = co_await std::move(reading);
  if (!device) {
    writeError(res, device.error());
    co_return;
  }
  if (!payload.valid || payload.bytes.empty()) {
    writeError(res, base::Error("dataBase64 missing or invalid", base::ErrorKind::invalid));
    co_return;
  }
  auto sending = sendRequestedJob(agent, req, res, JobKind::print, *key, job.printer,
                                  std::move(*device), std::move(payload.bytes));
  co_await std::move(sending);
}

awaitable<void> handleTest(Agent& agent, http::Request& req, http::Response& res) {
  if (!admitPost(agent, req, res)) co_return;
  base::Result<std::string> key = readIdempotencyKey(req);
  if (!key) {
    writeError(res, key.error());
    co_return;
  }
  PrintRequest job;
  auto reading = readJob(agent, req, job, nullptr, JobKind::testTicket);
  base::Result<printer::PrintDevice> device = co_await std::move(reading);
  if (!device) {
    writeError(res, device.error());
    co_return;
  }
  auto sending = sendRequestedJob(agent, req, res, JobKind::testTicket, *key, job.printer,
                                  std::move(*device), printer::testTicket());
  co_await std::move(sending);
}

awaitable<void> handleJob(Agent& agent, http::Request& req, http::Response& res) {
  if (!admitPost(agent, req, res)) co_return;
  base::Result<std::string> key = readIdempotencyKey(req);
  if (!key) {
    writeError(res, key.error());
    co_return;
  }
  if (key->empty()) {
    writeError(res, base::Error("Idempotency-Key header required", base::ErrorKind::invalid));
    co_return;
  }
  JobKeys::Report report = agent.jobKeys.report(*key);
  http::JsonWriter json;
  json.beginObject();
  if (report.state == JobState::failed) json.key("error").string(errorText(report.reply.body));
  json.key("state").string(jobStateName(report.state)).endObject();
  http::writeJSON(res, 200, json);
}

awaitable<void> handleSetup(Agent& agent, http::Request& req, http::Response& res) {
  if (!admitPost(agent, req, res)) co_return;
  // The check shares the first cached printer's worker; the list is read, never rebuilt, here.
  printer::PrinterList cached = agent.cache.cachedStates();
  std::string key = cached && !cached->empty() ? cached->front().realPath : std::string();
  auto checking = agent.queue.setup(std::move(key));
  base::Result<std::string> ready = co_await std::move(checking);
  if (!ready) {
    writeError(res, ready.error());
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
