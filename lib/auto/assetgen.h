// The build-time generator of embedded asset tables: walks one directory per
// theme, compresses every regular file into one gzip member and writes the
// blob of all members plus a C++ index whose top-level assembly pulls the
// blob in with .incbin. Used by the generator program the build runs and by
// its tests; stateless, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tw::auto_::gen {

struct ThemeInput {
  std::string name;  // the first key element
  std::string dir;   // the directory whose files the theme holds
};

// Files taken from outside the theme directories by a list: each line of
// `list` is "<file below root> <key below prefix>"; blank lines and lines
// starting with "#" are skipped.
struct VendorInput {
  std::string prefix;  // e.g. "default/vendor/"
  std::string list;    // the list file
  std::string root;    // the directory the list's files are relative to
};

struct GeneratedTable {
  // (key, gzip member) in ascending key order; a key is theme "/" path.
  std::vector<std::pair<std::string, std::string>> files;
  // Seconds since 1970: the fixed epoch when given, else the newest
  // modification time of the inputs.
  int64_t generationTime = 0;
};

// One gzip member of data: no name or comment, time 0, OS byte 255, best
// compression.
std::string GzipMember(std::string_view data);

// Reads every regular file below each theme directory (symbolic links
// followed). Fails on an unreadable file or directory, a theme name that is
// empty or holds "/", and two themes of one name.
// Adds each vendor list's files, .js and .css through VendorText. Fails on
// a missing listed file (naming scripts/deps, which installs them), a
// malformed list line and a key given twice.
base::Result<GeneratedTable> BuildTable(const std::vector<ThemeInput>& themes,
                                        std::optional<int64_t> sourceDateEpoch,
                                        const std::vector<VendorInput>& vendors = {});

// A vendor script or style sheet as embedded: without its trailing
// source-map comment (the map is not embedded) and ending in a line feed, so
// files joined by the static server's "??" form cannot run into each other
// (a last line "//..." would comment out the next file's first line).
std::string VendorText(std::string content);

// The C++ source of the table: entries (key, offset, size) into the blob at
// blobPath, and `fn`, a function in tw::auto_::internal returning it.
std::string IndexSource(const GeneratedTable& t, std::string_view blobPath, std::string_view fn);

// The members back to back, in the table's order.
std::string Blob(const GeneratedTable& t);

// SOURCE_DATE_EPOCH's value: nullopt when unset or empty; an error when it
// is not a non-negative decimal number.
base::Result<std::optional<int64_t>> ParseSourceDateEpoch(const char* value);

}  // namespace tw::auto_::gen
