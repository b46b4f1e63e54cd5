// Rules of the connection kept apart for testing: validation of what a peer
// sends (file names and file records of indexes and requests) and the
// choice of request IDs. Internal to the component and its tests. Pure
// functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/bep.h"

namespace tw::protocol {

extern const base::Error errInvalidFilename;     // "filename is invalid"
extern const base::Error errUncleanFilename;     // "filename not in canonical format"
extern const base::Error errDeletedHasBlocks;    // "deleted file with non-empty block list"
extern const base::Error errDirectoryHasBlocks;  // "directory with non-empty block list"
extern const base::Error errFileHasNoBlocks;     // "file with empty block list"

// The lexically cleaned form of a "/"-separated name: runs of "/" joined,
// "." elements dropped, ".." eating the element before it, ".." after a
// leading "/" dropped, no trailing "/"; "." for an empty result.
std::string cleanPath(std::string_view name);

// Accepts exactly the non-empty relative names whose elements are all
// non-empty and none "." or "..", with no NUL byte.
base::Error checkFilename(std::string_view name);
base::Error checkFileInfoConsistency(const FileInfo& f);
// The first bad record as "\"name\": reason".
base::Error checkIndexConsistency(const std::vector<FileInfo>& files);

// Takes the next request ID from *next, which then moves on (wrapping
// around as a signed 32-bit number), skipping IDs that inUse reports still
// waiting for their response. Callers hold far fewer than 2^32 requests.
template <typename InUse>
int32_t takeRequestID(int32_t* next, InUse inUse) {
  for (;;) {
    const int32_t id = *next;
    *next = static_cast<int32_t>(static_cast<uint32_t>(id) + 1);
    if (!inUse(id)) return id;
  }
}

}  // namespace tw::protocol
