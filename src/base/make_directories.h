// Creating a directory together with any missing parents, as `mkdir -p` does.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace qpa::base {

// Creates the directory `path` and every missing parent with `mode` (before the file-creation
// mask). A directory that already exists is fine; anything else that exists there is an error.
Status makeDirectories(const std::string& path, mode_t mode);

}  // namespace qpa::base
