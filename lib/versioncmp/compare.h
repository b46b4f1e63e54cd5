// CompareVersions: how one release version text relates to another
// ("v1.2.3", "1.2.3-rc.1", "v1.0.0+build"). The model asks it about a
// peer's client version; the self-upgrade orders release listings with
// it. Pure functions; any thread.
#pragma once

#include <string_view>

namespace tw::versioncmp {

// The relation of a to b. The model tests only for a negative value.
enum Relation : int {
  MajorOlder = -2,  // a is older in its first release number
  Older = -1,
  Equal = 0,
  Newer = 1,
  MajorNewer = 2,  // a is newer in its first release number
};

// A leading "v" or "V" and everything from the first "+" are ignored; the
// rest is "release[-prerelease]". Release numbers are compared in order (a
// piece that is not a number counts as 0); a difference in the first is
// major, except 0 against 1. Equal numbers: the longer release is newer,
// then a version without pre-release beats one with; pre-release pieces
// compare numerically or by bytes, a number older than a text, then the
// longer pre-release is newer.
Relation CompareVersions(std::string_view a, std::string_view b);

}  // namespace tw::versioncmp
