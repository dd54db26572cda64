#include "endpoints.h"

#include <optional>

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

// What the print and test endpoints share once the payload is known: the cache check, the
// device write and the reply. `what` is "print" or "test print".
awaitable<void> sendJob(Agent& agent, http::Response& res, const std::string& printer,
                        std::string bytes, std::string_view what) {
  agent.cache.ensureFresh(activeRefresh);
  if (std::string why = agent.cache.printerUnreachable(printer); !why.empty()) {
    logf("{} refused: {}", what, why);
    writeError(res, 503, why);
    co_return;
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
      co_return;
    }
    hold.emplace(std::move(*taken));
  }
  // Awaitables are built apart from their co_await: g++ 12 can destroy a temporary argument of
  // a co_await expression twice.
  auto sending = agent.queue.send(printer, std::move(bytes));
  if (auto sent = co_await std::move(sending); !sent) {
    logf("{} failed: {}", what, sent.error().message());
    writeError(res, 500, sent.error().message());
    co_return;
  }
  if (what == "print")
    logf("printed {} bytes to {}", size, quoteBounded(printer));
  else
    logf("test ticket sent to {}", quoteBounded(printer));
  writePrinted(res);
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

awaitable<void> handlePrint(Agent& agent, http::Request& req, http::Response& res) {
  if (!admitPost(agent, req, res)) co_return;
  printRequest job;
  // The payload is decoded while the body arrives, so the job is held once, as bytes; a bad
  // payload is still reported only after the printer has been checked.
  decodedPayload payload;
  if (!co_await readJob(agent, req, res, job, &payload, "print")) co_return;
  if (!payload.valid || payload.bytes.empty()) {
    writeError(res, 400, "dataBase64 missing or invalid");
    co_return;
  }
  auto sending = sendJob(agent, res, job.Printer, std::move(payload.bytes), "print");
  co_await std::move(sending);
}

awaitable<void> handleTest(Agent& agent, http::Request& req, http::Response& res) {
  if (!admitPost(agent, req, res)) co_return;
  printRequest job;
  if (!co_await readJob(agent, req, res, job, nullptr, "test print")) co_return;
  auto sending = sendJob(agent, res, job.Printer, testTicket(), "test print");
  co_await std::move(sending);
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
