// Whole files: reading one, writing one, copying one, putting a prepared file in another's place
// in one step, and removing a file or an empty directory. Every failure is a system error text
// naming the operation and the path ("open /etc/passwd: permission denied").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace qpa::base {

// The whole content of the file at `path`.
Result<std::string> readWholeFile(const std::string& path);

// Writes `text` as the whole content of `path`: created with `mode` (before the file-creation
// mask) when missing, truncated when present. A failed close counts as a failed write, since the
// text may then not all have landed.
Status writeWholeFile(const std::string& path, std::string_view text, mode_t mode);

// Copies the bytes of `source` to `target`, which is created with `mode` when missing and
// truncated when present. A target that was created stays, whatever failed; a failed close of
// the target is a failed copy.
Status copyFile(const std::string& source, const std::string& target, mode_t mode);

// Renames `temporary` onto `target`, replacing it in one step, so that a reader sees either the
// old file or the new one, never a part. When the rename fails the temporary file goes.
Status renameOver(const std::string& temporary, const std::string& target);

// Removes a file, or an empty directory: "remove <path>: <reason>".
Status removePath(const std::string& path);

}  // namespace qpa::base
