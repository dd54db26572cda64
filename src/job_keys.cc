#include "job_keys.h"

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "http/json_write.h"

namespace qpa {

namespace {

constexpr std::string_view headerName = "Idempotency-Key";

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~:/").find(c) != std::string_view::npos;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

base::Result<std::string> malformedKey() {
  return base::fail("Idempotency-Key must be a quoted string or a bare token",
                    base::ErrorKind::invalid);
}

// The text of a quoted string that makes up the whole of `value`.
base::Result<std::string> unquote(std::string_view value) {
  std::string text;
  for (size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      if (i + 1 != value.size()) return malformedKey();  // nothing may follow the string
      return text;
    }
    if (c < 0x20 || c > 0x7e) return malformedKey();
    if (c == '\\') {
      if (++i == value.size() || (value[i] != '"' && value[i] != '\\')) return malformedKey();
    }
    text += value[i];
  }
  return malformedKey();  // no closing quotation mark
}

}  // namespace

base::Result<std::string> readIdempotencyKey(const http::Request& req) {
  const std::string* found = nullptr;
  for (const auto& [name, value] : req.headers) {
    if (!http::equalFold(name, headerName)) continue;
    // Two lines make a list of keys, which names no one job.
    if (found != nullptr) return malformedKey();
    found = &value;
  }
  if (found == nullptr) return std::string();
  const std::string_view value = trimBlanks(*found);
  std::string key;
  if (value.starts_with('"')) {
    auto text = unquote(value);
    if (!text) return text;
    key = std::move(*text);
  } else {
    for (char c : value) {
      if (!tokenChar(c)) return malformedKey();
    }
    key = value;
  }
  if (key.empty()) return base::fail("Idempotency-Key is empty", base::ErrorKind::invalid);
  if (key.size() > maxIdempotencyKey) {
    return base::fail("Idempotency-Key is longer than 255 characters", base::ErrorKind::invalid);
  }
  return key;
}

JobDigest jobDigest(std::string_view route, std::string_view printer, std::string_view bytes) {
  // Only a caller's own mistake is to be caught (one key sent with two different jobs), not a
  // forger: a page allowed to print can print whatever it likes anyway. A fast 64-bit hash of
  // the bytes, with their count beside it, tells real jobs apart, and hashing a large job
  // costs the event loop about a millisecond per megabyte.
  std::string target(route);
  target += '\0';
  target += printer;
  const std::hash<std::string_view> hash;
  return JobDigest{hash(target), hash(bytes), bytes.size()};
}

std::string_view jobStateName(JobState state) {
  switch (state) {
    case JobState::unknown:
      return "unknown";
    case JobState::queued:
      return "queued";
    case JobState::printing:
      return "printing";
    case JobState::printed:
      return "printed";
    case JobState::failed:
      return "failed";
  }
  return "unknown";
}

struct JobKeys::Entry {
  Entry(std::string key, const JobDigest& digest) : key(std::move(key)), digest(digest) {}

  const std::string key;
  const JobDigest digest;
  // Set to printing by the print worker's thread; every other change is made on the loop.
  std::atomic<JobState> state{JobState::queued};
  JobReply reply;  // once the job has ended
  std::chrono::steady_clock::time_point endedAt;
  // The requests of the same key waiting for the job to end; each one posts the reply to its
  // own coroutine.
  std::vector<std::move_only_function<void(const JobReply&)>> waiters;
  bool settled = false;  // finished or released
  // Whoever would take the job's reply: the first request and each waiting one. Added to on the
  // loop, read by the print worker as it decides whether the job is still wanted.
  std::mutex callersMu;
  std::vector<std::shared_ptr<const http::CallerPresence>> callers;
};

JobKeys::JobKeys() : JobKeys(Limits{}, std::chrono::steady_clock::now) {}

JobKeys::JobKeys(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

JobKeys::Ticket::~Ticket() {
  if (entry_ == nullptr || entry_->settled) return;
  http::JsonWriter json;
  json.beginObject().key("error").string("the print job ended without an outcome").endObject();
  keys_->settle(entry_, JobReply{500, json.text() + "\n"}, true);
}

std::move_only_function<void()> JobKeys::Ticket::startMark() const {
  return [entry = entry_] {
    JobState queued = JobState::queued;
    // A job that has already ended stays as it ended.
    entry->state.compare_exchange_strong(queued, JobState::printing);
  };
}

std::move_only_function<bool()> JobKeys::Ticket::abandonedCheck(
    std::shared_ptr<const http::CallerPresence> first) const {
  // A request nothing watches is always there.
  if (first == nullptr) first = std::make_shared<const http::CallerPresence>();
  {
    std::lock_guard lock(entry_->callersMu);
    entry_->callers.push_back(std::move(first));
  }
  return [entry = entry_] {
    std::lock_guard lock(entry->callersMu);
    for (const auto& caller : entry->callers) {
      if (!caller->gone()) return false;
    }
    return true;
  };
}

void JobKeys::Ticket::finish(JobReply reply) {
  if (!entry_->settled) keys_->settle(entry_, std::move(reply), true);
}

void JobKeys::Ticket::release(JobReply reply) {
  if (!entry_->settled) keys_->settle(entry_, std::move(reply), false);
}

void JobKeys::settle(const std::shared_ptr<Entry>& entry, JobReply reply, bool keep) {
  entry->settled = true;
  entry->reply = std::move(reply);
  entry->state = entry->reply.status == 200 ? JobState::printed : JobState::failed;
  if (keep) {
    entry->endedAt = clock_();
    ended_.push_back(entry);
  } else {
    entries_.erase(entry->key);
  }
  // Taken out first: a waiter only posts, but the list must not change under the loop.
  auto waiters = std::move(entry->waiters);
  for (auto& wake : waiters) wake(entry->reply);
  prune();
}

void JobKeys::prune() {
  const auto now = clock_();
  while (!ended_.empty() &&
         (ended_.size() > limits_.ended || now - ended_.front()->endedAt >= limits_.keep)) {
    entries_.erase(ended_.front()->key);
    ended_.pop_front();
  }
}

JobKeys::Claim JobKeys::claim(const std::string& key, const JobDigest& digest) {
  prune();
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    auto entry = std::make_shared<Entry>(key, digest);
    entries_.emplace(entry->key, entry);
    return Claim{Claim::Kind::run, Ticket(*this, std::move(entry)), {}, nullptr};
  }
  const std::shared_ptr<Entry>& entry = it->second;
  if (entry->digest != digest) return Claim{Claim::Kind::conflict, std::nullopt, {}, nullptr};
  if (entry->settled) return Claim{Claim::Kind::replay, std::nullopt, entry->reply, nullptr};
  return Claim{Claim::Kind::wait, std::nullopt, {}, entry};
}

boost::asio::awaitable<JobReply> JobKeys::outcome(
    const Claim& claim, std::shared_ptr<const http::CallerPresence> caller) {
  std::shared_ptr<Entry> entry = claim.pending;
  if (entry->settled) co_return entry->reply;
  if (caller == nullptr) caller = std::make_shared<const http::CallerPresence>();
  {
    std::lock_guard lock(entry->callersMu);
    entry->callers.push_back(std::move(caller));
  }
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                 void(JobReply)>(
      [&entry](auto handler) {
        // The guard keeps the waiter's event loop running until its reply has been posted.
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        entry->waiters.emplace_back([handler = std::move(handler),
                                     work = std::move(work)](const JobReply& reply) mutable {
          boost::asio::post(work.get_executor(), [handler = std::move(handler), reply]() mutable {
            std::move(handler)(std::move(reply));
          });
          work.reset();
        });
      },
      boost::asio::use_awaitable);
}

JobKeys::Report JobKeys::report(const std::string& key) {
  prune();
  auto it = entries_.find(key);
  if (it == entries_.end()) return Report{};
  const Entry& entry = *it->second;
  if (!entry.settled) return Report{entry.state.load(), {}};
  return Report{entry.state.load(), entry.reply};
}

}  // namespace qpa
