/*
 * Turns each version text into release numbers and pre-release pieces, then lets the first
 * difference decide. Release numbers come first, then their count, then whether there is a
 * pre-release, then its pieces and their count. The text pieces are views into the caller's
 * arguments, so no parsed form outlives the comparison.
 */
#include "versioncmp/compare.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tw::versioncmp {

namespace {

// A pre-release piece: a number or a text.
using piece = std::variant<int64_t, std::string_view>;

// An empty prerelease means the text had no dash; release has at least one entry, even for an
// empty text.
struct parts {
  std::vector<int64_t> release;
  std::vector<piece> prerelease;
};

// The whole text as a decimal number, or none.
bool asNumber(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both checks are needed: the first rejects overflow, the second trailing text such as "1x".
  return ec == std::errc() && end == s.data() + s.size();
}

// Yields one more piece than there are separators, so an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// The text's parts; the pieces view into v, which must outlive them.
parts versionParts(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // Cut before the dash is looked for, so that "1.0+a-b" has no pre-release.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::string_view rel = v, pre;
  // Splitting an empty text would still give a piece, so without this flag a plain release would
  // look like a pre-release.
  bool hasPre = false;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    rel = v.substr(0, dash);
    pre = v.substr(dash + 1);
    hasPre = true;
  }
  parts p;
  for (auto s : split(rel, '.')) {
    int64_t n = 0;
    p.release.push_back(asNumber(s, n) ? n : 0);
  }
  if (hasPre) {
    for (auto s : split(pre, '.')) {
      int64_t n = 0;
      if (asNumber(s, n)) {
        p.prerelease.emplace_back(n);
      } else {
        p.prerelease.emplace_back(s);
      }
    }
  }
  return p;
}

Relation byLength(size_t a, size_t b) {
  if (a > b) return Newer;
  if (a < b) return Older;
  return Equal;
}

}  // namespace

Relation CompareVersions(std::string_view a, std::string_view b) {
  parts pa = versionParts(a), pb = versionParts(b);

  size_t n = std::min(pa.release.size(), pb.release.size());
  for (size_t i = 0; i < n; i++) {
    int64_t x = pa.release[i], y = pb.release[i];
    if (x == y) continue;
    // 0 against 2 is MajorOlder, 0 against 1 just Older.
    if (i == 0) {
      // Leaving the 0.x series is an ordinary step, not a major one.
      if (x < y) return x == 0 && y == 1 ? Older : MajorOlder;
      return x == 1 && y == 0 ? Newer : MajorNewer;
    }
    return x < y ? Older : Newer;
  }
  // Decided ahead of the pre-release, so "1.0.0-rc.1" is newer than "1.0".
  if (auto r = byLength(pa.release.size(), pb.release.size()); r != Equal) return r;

  // A release is newer than any of its pre-releases.
  if (pa.prerelease.empty() != pb.prerelease.empty()) {
    return pa.prerelease.empty() ? Newer : Older;
  }
  n = std::min(pa.prerelease.size(), pb.prerelease.size());
  for (size_t i = 0; i < n; i++) {
    const piece &x = pa.prerelease[i], &y = pb.prerelease[i];
    if (x.index() != y.index()) return std::holds_alternative<int64_t>(x) ? Older : Newer;
    // Both hold the same kind here, so 2 is below 10 as a number, while texts compare by bytes.
    if (x == y) continue;
    return x < y ? Older : Newer;
  }
  return byLength(pa.prerelease.size(), pb.prerelease.size());
}

}  // namespace tw::versioncmp
