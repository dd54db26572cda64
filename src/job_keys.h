// Idempotency keys of print jobs: reading the Idempotency-Key header, and the store that
// remembers, for each key, which request it came with and what became of its job, so that a
// caller who retries with its key never gets a second copy.
//
// The store lives on the event loop: every call except a ticket's start mark is made from the
// loop's thread. Outcomes are kept in memory only and are gone when the agent restarts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "http/types.h"

namespace qpa {

// The longest key accepted, in characters (each one byte: keys are printable ASCII).
constexpr std::size_t maxIdempotencyKey = 255;

// The request's Idempotency-Key as a string, or "" when the request carries none. Accepted:
// one header line holding a quoted string ("..." with \" and \\ as the only escapes, printable
// ASCII inside) or a bare value of token characters, ":" and "/" (a UUID as most clients send
// it); white space around the value is ignored. The quoted and bare forms of one text are the
// same key. Errors, for a 400: "Idempotency-Key is empty", "Idempotency-Key is longer than 255
// characters", "Idempotency-Key must be a quoted string or a bare token" (anything else,
// including the header sent twice).
base::Result<std::string> readIdempotencyKey(const http::Request& req);

// What identifies a job's request under its key: the route, the printer as named and the job's
// bytes. Two requests that would print the same bytes to the same printer through the same
// route are the same request, however their JSON is written.
struct JobDigest {
  std::uint64_t target = 0;  // the route and the printer name
  std::uint64_t bytes = 0;   // the job's bytes
  std::size_t size = 0;      // how many bytes
  bool operator==(const JobDigest&) const = default;
};
JobDigest jobDigest(std::string_view route, std::string_view printer, std::string_view bytes);

// A reply as its caller got it: the status and the JSON body.
struct JobReply {
  int status = 0;
  std::string body;
};

// What became of the job of a key. A job is printed when its reply was a 200 and failed with
// any other reply.
enum class JobState { unknown, queued, printing, printed, failed };
std::string_view jobStateName(JobState state);

class JobKeys {
  struct Entry;

 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How much is remembered. An ended job is kept for `keep` after it ended, and at most
  // `ended` of them are kept: past that the oldest is forgotten first. Jobs still queued or
  // printing are always kept; the print queue bounds how many there are.
  struct Limits {
    std::chrono::seconds keep{std::chrono::hours(24)};
    std::size_t ended = 4096;
  };

  // The default limits on the steady clock.
  JobKeys();
  JobKeys(Limits limits, Clock clock);
  JobKeys(const JobKeys&) = delete;
  JobKeys& operator=(const JobKeys&) = delete;

  // The first request of a key holds its ticket: it runs the job and says how the job ended.
  // A ticket dropped without a word (the request failed in some unforeseen way after its job
  // was queued) records the job failed: it may have printed, so it must not print again.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    // A mark for the print worker to call as the job's write starts: the job is printing from
    // then on. It may be called from any thread, and after the ticket has gone.
    std::move_only_function<void()> startMark() const;
    // A check for the print worker to make before it opens the device: whether every caller of
    // the key has gone, `first` (this request's, null when nothing watches it) and each request
    // that waits on the key. A job nobody waits for any more is dropped; one a retry waits on is
    // not. It may be called from any thread, and after the ticket has gone.
    std::move_only_function<bool()> abandonedCheck(
        std::shared_ptr<const http::CallerPresence> first) const;
    // The job ran, printed or failed: the reply is kept for the key and goes to every request
    // waiting on it.
    void finish(JobReply reply);
    // The job was refused before it was queued, so nothing of it can print: the requests
    // waiting on it get the reply, and the key is forgotten, so a retry runs the job afresh.
    void release(JobReply reply);

   private:
    friend class JobKeys;
    Ticket(JobKeys& keys, std::shared_ptr<Entry> entry) : keys_(&keys), entry_(std::move(entry)) {}
    JobKeys* keys_;
    std::shared_ptr<Entry> entry_;
  };

  // What a request with a key is to do.
  struct Claim {
    enum class Kind {
      run,       // the key is new: run the job with `ticket`
      wait,      // the key's job is queued or printing: await `outcome`
      replay,    // the key's job has ended: send `reply` again
      conflict,  // the key came with another request
    };
    Kind kind;
    std::optional<Ticket> ticket;
    JobReply reply;
    std::shared_ptr<Entry> pending;  // the job waited for
  };
  Claim claim(const std::string& key, const JobDigest& digest);

  // The reply of a job claimed with Kind::wait, once it ends. The caller resumes on its own
  // executor, never inside the call that ends the job. While `caller` is there (always, when it
  // is null), the job counts as wanted.
  boost::asio::awaitable<JobReply> outcome(
      const Claim& claim, std::shared_ptr<const http::CallerPresence> caller = nullptr);

  // What became of the key's job, with the reply when it has ended.
  struct Report {
    JobState state = JobState::unknown;
    JobReply reply;
  };
  Report report(const std::string& key);

  // How many keys are held, ended or not.
  std::size_t size() const { return entries_.size(); }

 private:
  // Forgets ended jobs past their time or beyond the count.
  void prune();
  void settle(const std::shared_ptr<Entry>& entry, JobReply reply, bool keep);

  Limits limits_;
  Clock clock_;
  // Keyed by a view of the entry's own key, so a key is held once.
  std::unordered_map<std::string_view, std::shared_ptr<Entry>> entries_;
  // Ended jobs in the order they ended, which is the order they expire in. Each stays in
  // `entries_` until it leaves this list.
  std::deque<std::shared_ptr<Entry>> ended_;
};

}  // namespace qpa
