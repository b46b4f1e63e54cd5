// Declared defaults and small shared utilities. The default filler and the
// tag copier walk a record's field table (util/fields.h); the rest are text
// and file helpers used across the system. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "util/fields.h"

namespace tw::util {

// Gives every field with a non-empty "default" tag its default, in declaration
// order, whatever it held: through the type's ParseDefault hook when it has
// one, else texts as they stand, ints and doubles parsed as decimal numbers,
// flags true exactly for "true"; text lists are left to FillNilSlices. A
// number that does not parse is returned at once (earlier fields stay set).
// A failing ParseDefault or a field type without a default rule is a bug.
base::Error SetDefaults(const Schema& schema, void* rec);
template <typename R>
base::Error SetDefaults(R& rec) {
  return SetDefaults(R::Describe(), &rec);
}

// Fills every absent text list that has a non-empty "default" tag with the
// tag split at "," and each piece trimmed of white space (empty pieces stay).
// Present lists, empty ones included, are left alone.
void FillNilSlices(const Schema& schema, void* rec);
template <typename R>
void FillNilSlices(R& rec) {
  FillNilSlices(R::Describe(), &rec);
}

// Copies, in declaration order, every field whose tag under `key` (empty when
// absent) satisfies `pred` from src to dst. Records of different tables are
// a bug ("non equal types: A != B").
using TagPredicate = std::function<bool(std::string_view value)>;
void CopyMatchingTag(const Schema& srcSchema, const void* src, const Schema& dstSchema, void* dst,
                     std::string_view key, const TagPredicate& pred);
template <typename R>
void CopyMatchingTag(const R& src, R& dst, std::string_view key, const TagPredicate& pred) {
  CopyMatchingTag(R::Describe(), &src, R::Describe(), &dst, key, pred);
}

// s without the white space (blank, tab, line breaks, vertical tab, form
// feed) at either end.
std::string_view TrimSpace(std::string_view s);

// The runs of non-white-space characters of a line, in order.
std::vector<std::string> Fields(std::string_view line);

// The distinct texts, each trimmed of blanks (" " only), in ascending byte order.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& ss);

// The set of the texts, each trimmed of blanks and tabs.
std::set<std::string, std::less<>> StringIndexes(const std::vector<std::string>& ss);

// The position of the first text equal to s, or -1.
int64_t StringIndexOf(const std::vector<std::string>& ss, std::string_view s);

// The URL text scheme://host, with the characters a URL host may not hold
// percent-encoded: Address("tcp", "0.0.0.0:22330") is "tcp://0.0.0.0:22330".
std::string Address(std::string_view scheme, std::string_view host);

// The whole content of a file that the kernel may change while it is read
// (such as /proc/mounts): read it, then up to `attempts` more times until two
// reads in a row agree. Fails with "could not get consistent content of
// <path> after <attempts> attempts" otherwise, or with the first read error.
base::Result<std::string> ConsistentRead(const std::string& path, int attempts);

// The whole content of the file at path. Fails with "open <path>: ..." or
// "read <path>: ...".
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace tw::util
