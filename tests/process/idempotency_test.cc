// Jobs sent with an Idempotency-Key, against the real agent: a caller that loses its connection
// and retries, or sends twice at once, gets one copy; the key rules; /job.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "agent_process.h"

namespace {

using ::testing::HasSubstr;

// The reply body of a job that printed; tests compare both a first reply and a repeated one
// against it.
const std::string printedReply = "{\"status\":\"printed\"}\n";

// Helpers here build requests from the agent's own loopback address as Origin, plus the
// X-Quelvaro-Print header, so each test only picks the route, the key and the body.
class IdempotencyTest : public AgentFixture {
 protected:
  void start() { AgentFixture::start({"-origin", listed}); }
  std::string own() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Returns raw request text without sending it, so a test can write it on a socket that it later
  // closes without reading the reply.
  std::string keyed(std::string_view target, std::string_view key, std::string_view body) {
    return request(port, "POST", target,
                   "Origin: " + own() +
                       "\r\nX-Quelvaro-Print: 1\r\nIdempotency-Key: " + std::string(key) + "\r\n",
                   body);
  }
  // The 20 s wait is long enough for a reply that is held back while a powered-off printer blocks
  // the job.
  RawReply post(std::string_view target, std::string_view key, std::string_view body) {
    return roundTrip(port, keyed(target, key, body), 20s);
  }
  static std::string printBody(std::string_view bytes) {
    // The leading :: reaches the namespace-scope printBody, which this member of the same name
    // would otherwise hide.
    return ::printBody("/dev/usb/lp0", bytes);
  }
  // The body of /job for `key`.
  std::string jobState(std::string_view key) { return post("/job", key, "").body; }
  // Polls /job every 50 ms, 100 times, so it gives up after about 5 s; the state body must match
  // exactly, newline included.
  bool waitState(std::string_view key, std::string_view reply) {
    for (int i = 0; i < 100; ++i) {
      if (jobState(key) == reply) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The origin the agent is started with, and the one the preflight test expects to see echoed
  // back.
  std::string listed = "https://app.example";
};

TEST_F(IdempotencyTest, AClientThatDisconnectsMidJobAndRetriesGetsOneCopy) {
  // Powered off, the FIFO takes no bytes, so the first job stays in the printing state until
  // switchOn.
  FifoPrinter printer("/dev/usb/lp0", FifoPrinter::Power::off);
  start();
  // 13 bytes of text plus 3000 gives 3013, the count the log check at the end looks for.
  const std::string job = "receipt 1042\n" + std::string(3000, 'x');
  const std::string key = "8e03978e-40d5-43e8-bc93-6894a57f9324";
  EXPECT_EQ(jobState(key), "{\"state\":\"unknown\"}\n");

  // A raw connection lets the test drop the caller mid-job, which post() cannot do.
  int gone = connectLoopback(port);
  ASSERT_GE(gone, 0);
  std::string first = keyed("/print", key, printBody(job));
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
  ASSERT_EQ(send(gone, first.data(), first.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(first.size()));
  // The job's write has started (the printer is not taking it) when the caller goes.
  ASSERT_TRUE(waitState(key, "{\"state\":\"printing\"}\n")) << jobState(key);
  close(gone);

  // Run asynchronously because the retry blocks until the printer is switched on.
  auto retry = std::async(std::launch::async, [&] { return post("/print", key, printBody(job)); });
  // This log line shows the retry was attached to the running job rather than queued as a new one.
  ASSERT_TRUE(agent->waitFor("print not repeated: key \"" + key + "\" waits for its job"));
  // Another job, behind the first one on the same printer, is queued.
  auto next =
      std::async(std::launch::async, [&] { return post("/print", "next", printBody("N")); });
  // The new job stays queued, which shows the abandoned first job still holds the printer.
  EXPECT_TRUE(waitState("next", "{\"state\":\"queued\"}\n")) << jobState("next");
  printer.switchOn();
  RawReply r = retry.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, printedReply);
  EXPECT_EQ(next.get().status, 200);
  // Exactly one copy of the job and then N, in that order.
  EXPECT_EQ(printer.settledBytes(), job + "N");
  EXPECT_EQ(jobState(key), "{\"state\":\"printed\"}\n");

  // Once the job has ended, the key gets the same reply at once, the quoted form included.
  RawReply late = post("/print", "\"" + key + "\"", printBody(job));
  // The key is sent quoted here, yet it matches the bare key used before.
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, printedReply);
  EXPECT_EQ(late.header("Content-Type"), "application/json");
  EXPECT_TRUE(agent->waitFor("print not repeated: key \"" + key + "\" already printed"));
  EXPECT_EQ(printer.settledBytes(), job + "N");
  std::string log = agent->output();
  // find and rfind agree only when the text occurs once or not at all; with the byte check above
  // this confirms a single write.
  EXPECT_EQ(log.find("printed 3013 bytes"), log.rfind("printed 3013 bytes")) << log;
}

TEST_F(IdempotencyTest, TwoRequestsAtOnceWithOneKeyPrintOnceAndGetOneReply) {
  // Two printers, because /test is sent to lp1 and /print to lp0.
  FifoPrinter slips("/dev/usb/lp0", FifoPrinter::Power::off);
  FifoPrinter tickets("/dev/usb/lp1", FifoPrinter::Power::off);
  start();
  struct Case {
    std::string route;
    std::string body;
    FifoPrinter& printer;
    // Only a single copy can reach this size, so a second print would show up as a larger count.
    std::size_t size;  // of one copy
  };
  const Case cases[] = {
      {"/print", printBody("slip"), slips, 4},
      {"/test", R"({"printer":"/dev/usb/lp1"})", tickets, 191},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // A distinct key per route, since reusing one key on another route is refused as a conflict.
    const std::string key = "both" + c.route.substr(1);
    auto a = std::async(std::launch::async, [&] { return post(c.route, key, c.body); });
    auto b = std::async(std::launch::async, [&] { return post(c.route, key, c.body); });
    // The searched text starts after the route's own prefix, so one string serves both /print and
    // /test.
    ASSERT_TRUE(agent->waitFor("not repeated: key \"" + key + "\" waits for its job"));
    EXPECT_TRUE(waitState(key, "{\"state\":\"printing\"}\n")) << jobState(key);
    c.printer.switchOn();
    RawReply ra = a.get(), rb = b.get();
    EXPECT_EQ(ra.status, 200);
    EXPECT_EQ(ra.body, printedReply);
    EXPECT_EQ(rb.status, ra.status);
    EXPECT_EQ(rb.body, ra.body);
    // Both callers got their replies, but only one copy reached the printer.
    EXPECT_EQ(c.printer.settledBytes().size(), c.size);
  }
}

TEST_F(IdempotencyTest, KeyRules) {
  FifoPrinter printer("/dev/usb/lp0");
  start();
  const std::string ownHeaders = "Origin: " + own() + "\r\nX-Quelvaro-Print: 1\r\n";
  const std::string malformed =
      "{\"error\":\"Idempotency-Key must be a quoted string or a bare token\"}\n";
  ASSERT_EQ(post("/print", "k1", printBody("first")).body, printedReply);
  // The five bytes of "first" confirm that k1 is now bound to a finished job.
  ASSERT_TRUE(printer.waitBytes(5));

  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string headers;  // beyond Host
    std::string body;
    int status;
    std::string reply;
  };
  const std::string conflict =
      "{\"error\":\"Idempotency-Key was already used with a different job\"}\n";
  // Three cases differ from k1's job in bytes, printer field or route and get 422; the rest check
  // key syntax and /job's own checks.
  const Case cases[] = {
      {"other bytes", "POST", "/print", ownHeaders + "Idempotency-Key: k1\r\n", printBody("second"),
       422, conflict},
      {"other printer", "POST", "/print", ownHeaders + "Idempotency-Key: k1\r\n",
       R"({"dataBase64":")" + base64("first") + "\"}", 422, conflict},
      {"other route", "POST", "/test", ownHeaders + "Idempotency-Key: k1\r\n",
       R"({"printer":"/dev/usb/lp0"})", 422, conflict},
      // The same job written otherwise: keys in another order and case, base64 in lines.
      {"same job", "POST", "/print", ownHeaders + "Idempotency-Key: \"k1\"\r\n",
       "{ \"DATABASE64\" : \"Zmly\\r\\nc3Q=\", \"printer\": \"/dev/usb/lp0\" }", 200, printedReply},
      {"empty", "POST", "/print", ownHeaders + "Idempotency-Key:\r\n", printBody("x"), 400,
       "{\"error\":\"Idempotency-Key is empty\"}\n"},
      {"empty string", "POST", "/test", ownHeaders + "Idempotency-Key: \"\"\r\n", "{}", 400,
       "{\"error\":\"Idempotency-Key is empty\"}\n"},
      {"too long", "POST", "/print",
       ownHeaders + "Idempotency-Key: " + std::string(256, 'k') + "\r\n", printBody("x"), 400,
       "{\"error\":\"Idempotency-Key is longer than 255 characters\"}\n"},
      {"malformed", "POST", "/print", ownHeaders + "Idempotency-Key: a b\r\n", printBody("x"), 400,
       malformed},
      {"twice", "POST", "/print", ownHeaders + "Idempotency-Key: a\r\nIdempotency-Key: a\r\n",
       printBody("x"), 400, malformed},
      // The key is read before the body: a bad key is refused whatever the body holds.
      {"malformed, bad body", "POST", "/print", ownHeaders + "Idempotency-Key: \"a\r\n", "{", 400,
       malformed},
      {"job without key", "POST", "/job", ownHeaders, "", 400,
       "{\"error\":\"Idempotency-Key header required\"}\n"},
      {"job malformed", "POST", "/job", ownHeaders + "Idempotency-Key: ,\r\n", "", 400, malformed},
      {"job by GET", "GET", "/job", ownHeaders + "Idempotency-Key: k1\r\n", "", 405, "POST only\n"},
      {"job without Origin", "POST", "/job", "X-Quelvaro-Print: 1\r\nIdempotency-Key: k1\r\n", "",
       403, "Origin header required\n"},
      {"job without header", "POST", "/job", "Origin: " + own() + "\r\nIdempotency-Key: k1\r\n", "",
       403, "missing X-Quelvaro-Print header\n"},
      {"job unlisted", "POST", "/job",
       "Origin: https://evil.example\r\nX-Quelvaro-Print: 1\r\nIdempotency-Key: k1\r\n", "", 403,
       "origin not allowed\n"},
      {"job known", "POST", "/job", ownHeaders + "Idempotency-Key: k1\r\n", "", 200,
       "{\"state\":\"printed\"}\n"},
      {"job unknown", "POST", "/job", ownHeaders + "Idempotency-Key: k2\r\n", "", 200,
       "{\"state\":\"unknown\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Raw headers are passed so cases can omit Origin or X-Quelvaro-Print, or send the key twice.
    RawReply r = roundTrip(port, request(port, c.method, c.target, c.headers, c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // Each of the two routes logs its own conflict refusal.
  EXPECT_TRUE(agent->waitFor("print refused: key \"k1\" came before with another job"));
  EXPECT_TRUE(agent->waitFor("test print refused: key \"k1\" came before with another job"));
  // None of the cases printed, the 200 "same job" case included.
  EXPECT_EQ(printer.bytes(), "first");

  // A job refused before it was queued leaves its key free: nothing of it can have printed.
  RawReply offline =
      roundTrip(port, request(port, "POST", "/print", ownHeaders + "Idempotency-Key: k3\r\n",
                              R"({"printer":"/dev/usb//lp0","dataBase64":"eA=="})"));
  // The doubled slash in the printer path gets a 503 before the job is queued.
  EXPECT_EQ(offline.status, 503);
  // The refused job left no record under k3.
  EXPECT_EQ(jobState("k3"), "{\"state\":\"unknown\"}\n");
  // With no record left, k3 can be reused with another body without a conflict.
  EXPECT_EQ(post("/print", "k3", printBody("x")).status, 200);
  EXPECT_TRUE(printer.waitBytes(6));
  EXPECT_EQ(printer.bytes(), "firstx");
}

TEST_F(IdempotencyTest, AFailedJobIsReportedAndItsReplyRepeatedWithoutATry) {
  // A directory in a device's place cannot be opened for writing.
  std::filesystem::create_directory("/dev/usb/lp0");
  // Opening lp0 now fails, so each job fails without printing anything.
  start();
  const std::string open =
      "open /dev/usb/lp0: open /dev/usb/lp0: is a directory (if permission denied, add your user "
      "to the lp group: sudo usermod -aG lp $USER, then log out and back in)";
  RawReply first = post("/print", "f1", printBody("x"));
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, "{\"error\":\"" + open + "\"}\n");
  // The same key gets the stored status and body back; the single "print failed:" log line shows
  // no second attempt was made.
  RawReply again = post("/print", "f1", printBody("x"));
  EXPECT_EQ(again.status, first.status);
  EXPECT_EQ(again.body, first.body);
  // The failed state carries the same error text the caller received.
  EXPECT_EQ(jobState("f1"), "{\"error\":\"" + open + "\",\"state\":\"failed\"}\n");
  EXPECT_TRUE(agent->waitFor("print not repeated: key \"f1\" already failed"));
  std::string log = agent->output();
  EXPECT_EQ(log.find("print failed:"), log.rfind("print failed:")) << log;
}

TEST_F(IdempotencyTest, APreflightThatAsksForTheKeyHeaderIsAllowedIt) {
  start();
  struct Case {
    std::string asked;  // Access-Control-Request-Headers, "" for none
    std::string allowed;
  };
  // Idempotency-Key is added only when the preflight asks for it, in any case, and a header whose
  // name merely contains it does not count.
  const Case cases[] = {
      {"", "Content-Type, X-Quelvaro-Print"},
      {"content-type,x-quelvaro-print", "Content-Type, X-Quelvaro-Print"},
      {"content-type,idempotency-key,x-quelvaro-print",
       "Content-Type, X-Quelvaro-Print, Idempotency-Key"},
      {"Idempotency-Key", "Content-Type, X-Quelvaro-Print, Idempotency-Key"},
      {"x-idempotency-key-2", "Content-Type, X-Quelvaro-Print"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    std::string headers = "Origin: " + listed + "\r\nAccess-Control-Request-Method: POST\r\n";
    if (!c.asked.empty()) headers += "Access-Control-Request-Headers: " + c.asked + "\r\n";
    // Both routes answer the preflight the same way.
    for (std::string target : {"/print", "/job"}) {
      RawReply r = roundTrip(port, request(port, "OPTIONS", target, headers));
      EXPECT_EQ(r.status, 204);
      EXPECT_EQ(r.header("Access-Control-Allow-Headers"), c.allowed);
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), listed);
    }
  }
  // The reply itself keeps the list as it was.
  RawReply r = roundTrip(
      port, request(port, "POST", "/job",
                    "Origin: " + listed + "\r\nX-Quelvaro-Print: 1\r\nIdempotency-Key: k\r\n"));
  EXPECT_EQ(r.status, 200);
  // Outside a preflight the header list stays the base one, whatever was asked before.
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, X-Quelvaro-Print");
  // Key "k" was never used, so it reads as unknown.
  EXPECT_EQ(r.body, "{\"state\":\"unknown\"}\n");
}

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  // The search resumes one byte past each match, so overlapping matches count: "aaa" holds "aa"
  // twice.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Sends `request` on a connection of its own and hangs up without reading the reply.
void sendAndHangUp(int port, const std::string& request, int& fd) {
  // The descriptor is returned through a parameter because gtest's ASSERT macros can only be used
  // in a function returning void; it is set before the checks, so the caller still gets it.
  fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
}

TEST_F(IdempotencyTest, AJobWhoseClientGaveUpBehindAStuckOneNeverPrints) {
  FifoPrinter printer("/dev/usb/lp0", FifoPrinter::Power::off);
  start();
  // This job holds the powered-off printer, so the jobs sent after it can only queue.
  auto stuck =
      std::async(std::launch::async, [&] { return post("/print", "stuck", printBody("S")); });
  ASSERT_TRUE(waitState("stuck", "{\"state\":\"printing\"}\n")) << jobState("stuck");

  // One client gives up on a job with a key once it is queued, another on a job without one.
  int keyedFd = -1;
  sendAndHangUp(port, keyed("/print", "gave-up", printBody("KEYED")), keyedFd);
  // Waiting for the queued state ensures the job exists before its caller goes.
  ASSERT_TRUE(waitState("gave-up", "{\"state\":\"queued\"}\n")) << jobState("gave-up");
  close(keyedFd);
  int plainFd = -1;
  sendAndHangUp(port,
                request(port, "POST", "/print", "Origin: " + own() + "\r\nX-Quelvaro-Print: 1\r\n",
                        printBody("PLAIN")),
                plainFd);
  // A job without a key has no state to poll, so its socket is closed at once.
  close(plainFd);
  // The next job comes from a client that waits for its reply.
  auto live =
      std::async(std::launch::async, [&] { return post("/print", "live", printBody("L")); });
  // A live caller queued behind the two abandoned jobs.
  ASSERT_TRUE(waitState("live", "{\"state\":\"queued\"}\n")) << jobState("live");

  printer.switchOn();
  EXPECT_EQ(stuck.get().status, 200);
  RawReply r = live.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, printedReply);
  // Only the stuck job and the live one printed; KEYED and PLAIN were skipped.
  EXPECT_EQ(printer.settledBytes(), "SL");
  const std::string dropped = "print to \"/dev/usb/lp0\" dropped unprinted: its caller went away";
  // Each dropped job is logged once.
  EXPECT_EQ(count(agent->output(), dropped), 2u) << agent->output();
  // KEYED and PLAIN are both five bytes long, so no log line of that size means neither was
  // written.
  EXPECT_EQ(count(agent->output(), "printed 5 bytes"), 0u) << agent->output();

  // Nothing printed, so the key of the dropped job is forgotten: a retry with it prints.
  EXPECT_EQ(jobState("gave-up"), "{\"state\":\"unknown\"}\n");
  RawReply retry = post("/print", "gave-up", printBody("KEYED"));
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.body, printedReply);
  // The retry printed as a fresh job after the other two.
  EXPECT_EQ(printer.settledBytes(), "SLKEYED");
  // Still two, so the retry itself was not dropped.
  EXPECT_EQ(count(agent->output(), "dropped"), 2u) << agent->output();
}

TEST_F(IdempotencyTest, AClientThatDisconnectsWhileQueuedAndRetriesGetsOneCopy) {
  FifoPrinter printer("/dev/usb/lp0", FifoPrinter::Power::off);
  start();
  auto stuck =
      std::async(std::launch::async, [&] { return post("/print", "stuck", printBody("S")); });
  ASSERT_TRUE(waitState("stuck", "{\"state\":\"printing\"}\n")) << jobState("stuck");

  const std::string key = "slip-77";
  const std::string job = "slip 77\n";
  int fd = -1;
  sendAndHangUp(port, keyed("/print", key, printBody(job)), fd);
  // The queued state confirms that the agent holds the job before the caller hangs up.
  ASSERT_TRUE(waitState(key, "{\"state\":\"queued\"}\n")) << jobState(key);
  close(fd);
  // The retry waits on the job: it is a live caller, so the job is not dropped.
  auto retry = std::async(std::launch::async, [&] { return post("/print", key, printBody(job)); });
  ASSERT_TRUE(agent->waitFor("print not repeated: key \"" + key + "\" waits for its job"));

  printer.switchOn();
  EXPECT_EQ(stuck.get().status, 200);
  RawReply r = retry.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, printedReply);
  // One copy of the slip, after the stuck job.
  EXPECT_EQ(printer.settledBytes(), "S" + job);
  EXPECT_EQ(jobState(key), "{\"state\":\"printed\"}\n");
  // A retry that waits on the job keeps it from being dropped.
  EXPECT_EQ(agent->output().find("dropped"), std::string::npos) << agent->output();
}

}  // namespace
