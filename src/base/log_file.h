// The log file: where it lives, its rotation (at start and while the agent runs) and its
// attachment to the process log. Setting it up is best effort: whatever fails, the log stays on
// standard error alone and nothing is said about it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "base/options.h"

namespace qpa::base {

inline constexpr std::string_view logFileName = "print-agent.log";
// Only a file larger than this is moved aside, at start and whenever it grows past it later.
inline constexpr std::int64_t logRotateBytes = 5 * 1024 * 1024;

// The per-user cache directory: $XDG_CACHE_HOME when set and not empty (nothing when it is not
// an absolute path), else $HOME followed by "/.cache", else nothing. Either pointer may be null
// for an unset variable.
std::optional<std::string> userCacheDirectory(const char* xdgCacheHome, const char* home);

// The directory for the log file: `logdir` unchanged when it is not empty, else the per-user
// cache directory joined with "Quelvaro"; nothing when there is neither.
std::optional<std::string> logDirectory(std::string_view logdir, const char* xdgCacheHome,
                                        const char* home);

// Moves the file at `path` to `path` + ".old", replacing an earlier one, when it is larger than
// logRotateBytes; whether that works is not examined. Then opens `path` for appending, creating
// it with mode 0644 when missing, and gives back the descriptor.
Result<UniqueFd> openLogFile(const std::string& path);

// Finds the log directory from the -logdir value and the environment, creates it, opens the log
// file there and attaches it to the process log, whose first line in it then is "logging to
// <path>", and which rotates it (as openLogFile does) once it has grown past logRotateBytes.
// Silent on every failure.
void setupLogging(const Options& options);

}  // namespace qpa::base
