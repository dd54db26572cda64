/*
 * Tests the idempotency-key parser, the job digest and the JobKeys store that lets one key run a
 * print job once. A claim on a key yields run (with a ticket), wait, replay or conflict, depending
 * on whether the key is new, running or ended and whether its digest matches. How the ticket ends
 * (finish, release or destruction) decides what the store keeps. Waiters co_await outcome and
 * resume on their own io_context after the job ends. The fixture feeds the store a clock read from
 * now, so expiry by time and by count can be stepped by hand.
 */
#include "job_keys.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace qpa;
using namespace qpa::base;

namespace {

using namespace std::chrono_literals;

// Only the headers are set; readIdempotencyKey needs nothing else from the request here.
http::Request withHeaders(http::Fields headers) {
  http::Request req;
  req.headers = std::move(headers);
  return req;
}

TEST(ReadIdempotencyKeyTest, QuotedStringsAndBareTokens) {
  const std::string malformed = "Idempotency-Key must be a quoted string or a bare token";
  const std::string uuid = "8e03978e-40d5-43e8-bc93-6894a57f9324";
  struct Case {
    http::Fields headers;
    std::string key;    // when accepted
    std::string error;  // when refused
  };
  const Case cases[] = {
      {{}, "", ""},  // no key at all
      {{{"Idempotency-Key", uuid}}, uuid, ""},
      {{{"idempotency-key", "\"" + uuid + "\""}}, uuid, ""},  // the quoted form, the same key
      {{{"Idempotency-Key", " \t" + uuid + " "}}, uuid, ""},
      {{{"Idempotency-Key", R"("a \"b\" \\ c")"}}, R"(a "b" \ c)", ""},
      {{{"Idempotency-Key", "order:17/slip.2_~"}}, "order:17/slip.2_~", ""},
      {{{"Idempotency-Key", std::string(255, 'k')}}, std::string(255, 'k'), ""},
      {{{"Idempotency-Key", "\"" + std::string(255, 'k') + "\""}}, std::string(255, 'k'), ""},
      {{{"Idempotency-Key", "\"" + std::string(254, 'k') + "\\\\\""}},
       std::string(254, 'k') + "\\",
       ""},
      {{{"Idempotency-Key", ""}}, "", "Idempotency-Key is empty"},
      {{{"Idempotency-Key", "  "}}, "", "Idempotency-Key is empty"},
      {{{"Idempotency-Key", "\"\""}}, "", "Idempotency-Key is empty"},
      {{{"Idempotency-Key", std::string(256, 'k')}},
       "",
       "Idempotency-Key is longer than 255 characters"},
      {{{"Idempotency-Key", "\"" + std::string(256, 'k') + "\""}},
       "",
       "Idempotency-Key is longer than 255 characters"},
      {{{"Idempotency-Key", "two words"}}, "", malformed},
      {{{"Idempotency-Key", "a,b"}}, "", malformed},
      {{{"Idempotency-Key", "a;p=1"}}, "", malformed},
      {{{"Idempotency-Key", "k\xc3\xa9y"}}, "", malformed},  // non-ASCII
      {{{"Idempotency-Key", "\"k\xc3\xa9y\""}}, "", malformed},
      {{{"Idempotency-Key", "\"tab\there\""}}, "", malformed},
      {{{"Idempotency-Key", "\"open"}}, "", malformed},
      {{{"Idempotency-Key", "\"a\"b"}}, "", malformed},
      {{{"Idempotency-Key", "\"a\";p=1"}}, "", malformed},
      {{{"Idempotency-Key", R"("a\n")"}}, "", malformed},  // only \" and \\ escape
      {{{"Idempotency-Key", R"("a\")"}}, "", malformed},
      {{{"Idempotency-Key", "a\""}}, "", malformed},
      {{{"Idempotency-Key", "a"}, {"Idempotency-Key", "a"}}, "", malformed},  // a list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.headers));
    // A fresh request per case, so no case sees another's headers.
    Result<std::string> key = readIdempotencyKey(withHeaders(c.headers));
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*key, c.key);
    } else {
      // On the refusal path *key is streamed only when the assertion fails, to show the key that
      // was wrongly accepted.
      ASSERT_FALSE(key) << *key;
      EXPECT_EQ(key.error().message(), c.error);
      EXPECT_EQ(key.error().kind(), ErrorKind::invalid);  // answered with a 400
    }
  }
}

TEST(JobDigestTest, TellsRoutesPrintersAndBytesApart) {
  // The digest covers route, printer and bytes. Changing any one of them, including an empty
  // printer or a single trailing space, gives a different digest.
  const JobDigest base = jobDigest("print", "/dev/usb/lp0", "slip");
  EXPECT_EQ(jobDigest("print", "/dev/usb/lp0", "slip"), base);
  EXPECT_NE(jobDigest("test print", "/dev/usb/lp0", "slip"), base);
  EXPECT_NE(jobDigest("print", "/dev/usb/lp1", "slip"), base);
  EXPECT_NE(jobDigest("print", "", "slip"), base);
  EXPECT_NE(jobDigest("print", "/dev/usb/lp0", "slap"), base);
  EXPECT_NE(jobDigest("print", "/dev/usb/lp0", "slip "), base);
}

// A store on a clock the test moves by hand.
class JobKeysTest : public ::testing::Test {
 protected:
  JobKeys keysWith(JobKeys::Limits limits) {
    // The store reads time through this lambda, so assigning to now moves its clock. The lambda
    // captures this, so a store must not outlive its fixture.
    return JobKeys(limits, [this] { return now; });
  }
  static JobReply printed() { return JobReply{200, "{\"status\":\"printed\"}\n"}; }
  static JobReply failed(std::string_view why) {
    return JobReply{500, "{\"error\":\"" + std::string(why) + "\"}\n"};
  }
  // Runs a job for `key` to its end with `reply`.
  static void runJob(JobKeys& keys, const std::string& key, JobReply reply,
                     const JobDigest& digest = jobDigest("print", "", "x")) {
    // The ASSERT returns only from this helper, not from the calling test, which then goes on.
    JobKeys::Claim claim = keys.claim(key, digest);
    ASSERT_EQ(claim.kind, JobKeys::Claim::Kind::run) << key;
    claim.ticket->finish(std::move(reply));
  }

  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The same digest runJob uses by default, so a key ended through runJob replays when claimed
  // again with slip.
  const JobDigest slip = jobDigest("print", "", "x");
};

TEST_F(JobKeysTest, AKeyRunsOnceThenRepliesAgainAndRefusesAnotherJob) {
  JobKeys keys = keysWith({});
  JobKeys::Claim first = keys.claim("k", slip);
  ASSERT_EQ(first.kind, JobKeys::Claim::Kind::run);
  // A job that has been claimed reports queued until the ticket's start mark is called.
  EXPECT_EQ(keys.report("k").state, JobState::queued);
  auto mark = first.ticket->startMark();
  mark();
  EXPECT_EQ(keys.report("k").state, JobState::printing);
  // While the job runs, the same digest waits and different bytes conflict.
  EXPECT_EQ(keys.claim("k", slip).kind, JobKeys::Claim::Kind::wait);
  EXPECT_EQ(keys.claim("k", jobDigest("print", "", "y")).kind, JobKeys::Claim::Kind::conflict);

  first.ticket->finish(printed());
  // The mark is still callable after finish, but it must not move an ended job back to printing.
  mark();  // a late mark changes nothing
  JobKeys::Report report = keys.report("k");
  EXPECT_EQ(report.state, JobState::printed);
  EXPECT_EQ(report.reply.body, printed().body);

  JobKeys::Claim again = keys.claim("k", slip);
  ASSERT_EQ(again.kind, JobKeys::Claim::Kind::replay);
  EXPECT_EQ(again.reply.status, 200);
  EXPECT_EQ(again.reply.body, printed().body);
  // Even after the job has ended, a claim with another route is a conflict, not a replay.
  EXPECT_EQ(keys.claim("k", jobDigest("test print", "", "x")).kind, JobKeys::Claim::Kind::conflict);
  EXPECT_EQ(keys.report("other").state, JobState::unknown);
}

TEST_F(JobKeysTest, HowTheTicketEndsDecidesWhatIsKept) {
  JobKeys keys = keysWith({});
  runJob(keys, "failed", failed("write /dev/usb/lp0: broken pipe"));
  EXPECT_EQ(keys.report("failed").state, JobState::failed);
  // A failure is kept and replayed like a success, so a retry does not print again.
  EXPECT_EQ(keys.claim("failed", slip).kind, JobKeys::Claim::Kind::replay);

  // Refused before it was queued: the key is free again.
  JobKeys::Claim refused = keys.claim("refused", slip);
  // Release forgets the key, so a later claim with different bytes runs afresh instead of
  // conflicting.
  refused.ticket->release(JobReply{503, "{\"error\":\"offline\"}\n"});
  EXPECT_EQ(keys.report("refused").state, JobState::unknown);
  EXPECT_EQ(keys.claim("refused", jobDigest("print", "", "other")).kind, JobKeys::Claim::Kind::run);

  // A ticket that goes without a word: the job may have printed, so it counts as failed.
  { JobKeys::Claim dropped = keys.claim("dropped", slip); }
  JobKeys::Report report = keys.report("dropped");
  EXPECT_EQ(report.state, JobState::failed);
  EXPECT_EQ(report.reply.status, 500);
  EXPECT_EQ(report.reply.body, "{\"error\":\"the print job ended without an outcome\"}\n");

  // A ticket moved away is not dropped.
  std::optional<JobKeys::Ticket> kept;
  {
    JobKeys::Claim moved = keys.claim("moved", slip);
    // The moved-from ticket is inert: its destruction at the end of this scope does not mark the
    // job failed.
    kept.emplace(std::move(*moved.ticket));
  }
  EXPECT_EQ(keys.report("moved").state, JobState::queued);
  kept->finish(printed());
  EXPECT_EQ(keys.report("moved").state, JobState::printed);
}

TEST_F(JobKeysTest, WaitersResumeWithTheReplyAfterTheJobEnds) {
  JobKeys keys = keysWith({});
  boost::asio::io_context io;
  JobKeys::Claim first = keys.claim("k", slip);
  std::vector<JobReply> got;
  // Two coroutines each claim the running key, get wait and suspend on outcome. The awaitable is
  // taken into a local before co_await.
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          JobKeys::Claim claim = keys.claim("k", slip);
          EXPECT_EQ(claim.kind, JobKeys::Claim::Kind::wait);
          auto waiting = keys.outcome(claim);
          got.push_back(co_await std::move(waiting));
        },
        boost::asio::detached);
  }
  // Gives both waiters time to reach their suspension before the job ends.
  io.run_for(50ms);
  EXPECT_TRUE(got.empty());
  first.ticket->finish(failed("gone"));
  // finish does not resume waiters inline; they resume only when their io_context runs again.
  EXPECT_TRUE(got.empty());  // not resumed inside finish
  // restart lets the io_context run again after run_for has returned.
  io.restart();
  io.run_for(1s);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& reply : got) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, failed("gone").body);
  }
}

TEST_F(JobKeysTest, AReleasedJobStillAnswersItsWaiters) {
  JobKeys keys = keysWith({});
  boost::asio::io_context io;
  JobKeys::Claim first = keys.claim("k", slip);
  std::optional<JobReply> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        JobKeys::Claim claim = keys.claim("k", slip);
        auto waiting = keys.outcome(claim);
        got = co_await std::move(waiting);
      },
      boost::asio::detached);
  // poll runs the waiter up to its suspension on outcome before the job is released.
  io.poll();
  first.ticket->release(JobReply{503, "{\"error\":\"offline\"}\n"});
  io.run_for(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 503);
  // The waiter still gets the release reply (503), while the key itself is forgotten.
  EXPECT_EQ(keys.report("k").state, JobState::unknown);
}

TEST_F(JobKeysTest, AJobIsAbandonedOnlyOnceEveryCallerOfItsKeyHasGone) {
  struct Case {
    const char* name;
    // When false, abandonedCheck gets nullptr, and that job is never abandoned.
    bool firstWatched;  // false: nothing watches the first request
    bool firstGone;
    int waiters;
    int waitersGone;
    bool abandoned;
  };
  // The job counts as abandoned only if the first caller was watched and has gone and every
  // waiting retry has gone too. One retry still present keeps the job alive.
  const Case cases[] = {
      {"the caller is there", true, false, 0, 0, false},
      {"the caller has gone", true, true, 0, 0, true},
      {"a retry waits", true, true, 1, 0, false},
      {"one of two retries waits", true, true, 2, 1, false},
      {"every retry has gone too", true, true, 2, 2, true},
      {"an unwatched request", false, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobKeys keys = keysWith({});
    boost::asio::io_context io;
    JobKeys::Claim claim = keys.claim("k", slip);
    auto first = std::make_shared<http::CallerPresence>();
    // abandonedCheck returns a callable that is asked again after presences change.
    auto abandoned = claim.ticket->abandonedCheck(c.firstWatched ? first : nullptr);
    std::vector<std::shared_ptr<http::CallerPresence>> retries;
    int resumed = 0;
    for (int i = 0; i < c.waiters; ++i) {
      retries.push_back(std::make_shared<http::CallerPresence>());
      boost::asio::co_spawn(
          io,
          [&, retry = retries.back()]() -> boost::asio::awaitable<void> {
            JobKeys::Claim waiting = keys.claim("k", slip);
            auto outcome = keys.outcome(waiting, retry);
            co_await std::move(outcome);
            ++resumed;
          },
          boost::asio::detached);
    }
    io.poll();
    EXPECT_FALSE(abandoned());
    if (c.firstGone) first->markGone();
    for (int i = 0; i < c.waitersGone; ++i) retries[i]->markGone();
    EXPECT_EQ(abandoned(), c.abandoned);
    // Release resumes every waiter whatever the abandonment state, so resumed must equal the
    // number of waiters.
    claim.ticket->release(failed("dropped"));
    io.run_for(1s);
    EXPECT_EQ(resumed, c.waiters);
  }
}

TEST_F(JobKeysTest, EndedJobsExpireAfterTheirTime) {
  // A 24 h keep and a count of 100, so in this test only time can expire a job.
  JobKeys keys = keysWith({.keep = 24h, .ended = 100});
  runJob(keys, "old", printed());
  now += 12h;
  runJob(keys, "new", printed());
  JobKeys::Claim running = keys.claim("running", slip);

  // old ended at T and new at T+12h. Here the clock is at T+24h-1s, one second short of old's
  // expiry.
  now += 12h - 1s;
  EXPECT_EQ(keys.report("old").state, JobState::printed);
  // At exactly T+24h old is gone, so expiry happens at the keep time itself, and its key runs
  // again with other bytes.
  now += 1s;
  EXPECT_EQ(keys.report("old").state, JobState::unknown);
  EXPECT_EQ(keys.claim("old", jobDigest("print", "", "another")).kind, JobKeys::Claim::Kind::run);
  EXPECT_EQ(keys.report("new").state, JobState::printed);

  // A job still queued never expires, however long it waits; its time starts when it ends.
  now += 48h;
  EXPECT_EQ(keys.report("running").state, JobState::queued);
  EXPECT_EQ(keys.report("new").state, JobState::unknown);
  running.ticket->finish(printed());
  // running ended at T+72h, so 24h-1s later it is still kept.
  now += 24h - 1s;
  EXPECT_EQ(keys.report("running").state, JobState::printed);
}

TEST_F(JobKeysTest, PastTheCountTheOldestEndedJobGoesFirst) {
  // A count of 3 with a long keep, so here only the count can evict.
  JobKeys keys = keysWith({.keep = 24h, .ended = 3});
  JobKeys::Claim running = keys.claim("running", slip);
  // Four jobs end in the order a, b, c, d; the fourth pushes out the oldest, a.
  for (const char* key : {"a", "b", "c", "d"}) runJob(keys, key, printed());
  EXPECT_EQ(keys.report("a").state, JobState::unknown);
  for (const char* key : {"b", "c", "d"}) EXPECT_EQ(keys.report(key).state, JobState::printed);
  EXPECT_EQ(keys.report("running").state, JobState::queued);  // running jobs are not counted
  // Four entries: the running job plus b, c and d.
  EXPECT_EQ(keys.size(), 4u);

  // A forgotten key is new again.
  EXPECT_EQ(keys.claim("a", jobDigest("print", "", "another")).kind, JobKeys::Claim::Kind::run);
}

}  // namespace
