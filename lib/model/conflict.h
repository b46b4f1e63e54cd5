// Conflicts of the send-receive pull: the rule that decides when a needed
// change must not simply replace or delete the local file, and the conflict
// copy that keeps the losing file beside the winner within the folder's
// limit on such copies. Used by the deletion handler and the finisher.
// Pure functions over the filesystem they are given; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "fs/filesystem.h"
#include "protocol/deviceid.h"
#include "protocol/vector.h"

namespace tw::model {

// True when the two versions are concurrent, or when the replacement holds
// a greater counter of the own device than the current version: then it
// was made from a change of ours that the local file no longer shows.
bool inConflict(const protocol::Vector& current, const protocol::Vector& replacement,
                protocol::ShortID own);

// The conflict copy's name for name: the extension (of the last element,
// from its last "." on) cut off, ".sync-conflict-", the local date and time
// of `when` as "20060102-150405", "-", the modifier, then the extension.
std::string conflictName(std::string_view name, const base::Time& when, std::string_view modifier);

// Keeps the local file at name as a conflict copy made at `now` for the
// winning change of `modifier` (a ShortID's text), or removes it: when its
// last element already is a conflict copy, or when maxConflicts is 0. With
// maxConflicts above 0 only that many copies of the file stay, the newest.
// A file already gone is success; a failed cleanup of older copies only
// writes debug lines, prefixed with `runner`. Called with the parent
// directory made writable.
base::Error moveForConflict(fs::Filesystem& fs, std::string_view name, std::string_view modifier,
                            int maxConflicts, const base::Time& now, std::string_view runner);

}  // namespace tw::model
