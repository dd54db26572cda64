// The bytes that print jobs hold while they wait for their printer or are written to it,
// bounded per device and in total: a printer that takes no data cannot make the agent hold job
// after job until memory runs out. A job that would pass a bound is refused at once.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qpa::printer {

// The largest job a body can carry: the base64 text of an 8 MiB body, decoded. Each bound must
// let at least this through on its own, or some job could never print.
inline constexpr std::size_t largestJobBytes = 6291423;

// Per device: the largest job printing with another as large waiting behind it, and room to
// spare. Receipt and label jobs are kilobytes, so thousands of them fit; a printer that stalls
// holds at most this much before its further jobs are refused.
inline constexpr std::size_t deviceJobBytes = 16 * 1024 * 1024;
// In all: four stalled printers at their bound. A workstation drives one or two printers, so
// this is reached only when several stall at once, and it caps what jobs can hold whatever
// happens.
inline constexpr std::size_t totalJobBytes = 64 * 1024 * 1024;

static_assert(deviceJobBytes >= 2 * largestJobBytes);
static_assert(totalJobBytes >= 3 * deviceJobBytes + 2 * largestJobBytes);

class JobBudget {
 public:
  JobBudget(std::size_t perDevice = deviceJobBytes, std::size_t total = totalJobBytes);
  JobBudget(const JobBudget&) = delete;
  JobBudget& operator=(const JobBudget&) = delete;

  // Bytes taken from the budget, given back when the hold is destroyed (on any thread).
  class Hold {
   public:
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)),
          device_(std::move(other.device_)),
          bytes_(other.bytes_) {}
    Hold& operator=(Hold&& other) = delete;  // would drop a hold without giving it back
    ~Hold() {
      if (budget_ != nullptr) budget_->giveBack(device_, bytes_);
    }

   private:
    friend class JobBudget;
    Hold(JobBudget& budget, std::string device, std::size_t bytes)
        : budget_(&budget), device_(std::move(device)), bytes_(bytes) {}
    JobBudget* budget_;
    std::string device_;
    std::size_t bytes_;
  };

  // Takes `bytes` for the device whose real path is `device`. Fails, taking nothing, when the
  // device's jobs or all jobs would then hold more than their bound; the message names the
  // printer as `printer` (the name the request used) and says that a retry later may succeed.
  base::Result<Hold> take(const std::string& device, std::string_view printer, std::size_t bytes);

  // What jobs hold now: for `device`, and in all.
  std::size_t held(const std::string& device) const;
  std::size_t held() const;

 private:
  void giveBack(const std::string& device, std::size_t bytes);

  const std::size_t perDevice_;
  const std::size_t total_;
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> byDevice_;  // only devices that hold something
  std::size_t held_ = 0;
};

}  // namespace qpa::printer
