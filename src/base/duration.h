// Durations as people read them in log lines: "0s", "1.5µs", "5ms", "1m30s", "2h0m0s".
#pragma once

#include <chrono>
#include <string>

namespace qpa::base {

// The largest unit is the hour; below one second the unit is ns, µs or ms with a fraction as
// needed; trailing zeros of a fraction are left out, and a negative duration starts with "-".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace qpa::base
