// The browser application's files, embedded in the program at build time:
// one table from key (theme "/" path) to the file's bytes as one gzip
// member. Read-only data of the program; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

// The component is "auto"; its namespace takes a "_" because auto is a keyword.
namespace tw::auto_ {

// Key ("default/index.html") to the gzip member of the file.
using AssetMap = std::map<std::string, std::string>;

// A new table each call: the caller owns its copies of the bytes.
AssetMap Assets();

// When the table was generated (SOURCE_DATE_EPOCH, else the newest source
// file), to the second, in UTC.
base::Time GenerationTime();

// The bytes of a gzip member (of concatenated members, all of them).
base::Result<std::string> Gunzip(std::string_view gz);

namespace internal {
struct EmbeddedTable;
// The table an embedded one holds, copied.
AssetMap Copy(const EmbeddedTable& t);
}  // namespace internal

}  // namespace tw::auto_
