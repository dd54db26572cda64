/*
 * Keeps the byte counts behind JobBudget under one mutex. take checks a job against its device's
 * bound and the total bound, records it in both counts and returns a Hold. Destroying that Hold
 * calls giveBack, which subtracts the same bytes again. held reads either count at any time.
 */
#include "printer/job_budget.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/quote.h"

namespace qpa::printer {

JobBudget::JobBudget(std::size_t perDevice, std::size_t total)
    : perDevice_(perDevice), total_(total) {}

base::Result<JobBudget::Hold> JobBudget::take(const std::string& device, std::string_view printer,
                                              std::size_t bytes) {
  std::unique_lock lock(mu_);
  auto it = byDevice_.find(device);
  std::size_t forDevice = it == byDevice_.end() ? 0 : it->second;
  // Room is the bound minus what is held, with min keeping the subtraction from wrapping.
  // Comparing against room rather than adding bytes cannot overflow. Example: perDevice 16 MiB
  // with 10 MiB held leaves 6 MiB, so a 7 MiB job fails.
  if (bytes > perDevice_ - std::min(forDevice, perDevice_)) {
    return base::fail(fmt::format("printer {} already has {} bytes of jobs waiting; a job of {} "
                                  "more would pass the {} byte limit. Try again once it has "
                                  "printed them.",
                                  base::quoteBounded(printer), forDevice, bytes, perDevice_),
                      base::ErrorKind::unavailable);
  }
  if (bytes > total_ - std::min(held_, total_)) {
    return base::fail(fmt::format("the printers already have {} bytes of jobs waiting; a job of {} "
                                  "more would pass the {} byte limit. Try again once they have "
                                  "printed them.",
                                  held_, bytes, total_),
                      base::ErrorKind::unavailable);
  }
  byDevice_[device] = forDevice + bytes;
  held_ += bytes;
  lock.unlock();
  return Hold(*this, device, bytes);
}

void JobBudget::giveBack(const std::string& device, std::size_t bytes) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
  auto it = byDevice_.find(device);
  if (it == byDevice_.end()) return;
  it->second -= bytes;
  // Erasing at zero lets take and held read an absent device as 0.
  if (it->second == 0) byDevice_.erase(it);
}

std::size_t JobBudget::held(const std::string& device) const {
  std::lock_guard lock(mu_);
  auto it = byDevice_.find(device);
  return it == byDevice_.end() ? 0 : it->second;
}

std::size_t JobBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace qpa::printer
