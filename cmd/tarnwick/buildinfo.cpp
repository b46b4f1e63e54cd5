/*
 * Derives the program's version facts from its build settings and checks version texts.
 * setBuildMetadata depends on its argument and the platform; Build runs it once on the program's
 * own settings and shares the result, while checkVersion uses neither.
 */
#include "buildinfo.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/platform.h"
#include "base/quote.h"

namespace tw::tarnwick {

namespace {

// Letters after the dash must be followed by digits or dots: "v1.2.3-beta2" matches, "v1.0.0-dev"
// does not.
const RE2& releasePattern() {
  static const RE2 re(R"(^v\d+\.\d+\.\d+(-[a-z]+[\d\.]+)?$)");
  return re;
}

const RE2& versionPattern() {
  static const RE2 re(kVersionPattern);
  return re;
}

}  // namespace

BuildMetadata setBuildMetadata(const BuildSettings& s) {
  BuildMetadata m;
  m.Version = s.version;
  m.IsRelease = RE2::FullMatch(s.version, releasePattern());
  m.IsCandidate = s.version.find("-rc.") != std::string::npos;
  // Any dash counts, so "v1.2.3+45-gabcdef" is a beta too.
  m.IsBeta = s.version.find('-') != std::string::npos;
  m.BuildDate = base::Time::Unix(s.stampUnix).UTC();
  m.LongVersion = fmt::format("tarnwick {} \"{}\" ({} {}-{}) {}@{} {}", s.version, s.codename,
                              base::Toolchain(), base::kOS, base::Arch(), s.user, s.host,
                              m.BuildDate.Format("2006-01-02 15:04:05 MST"));
  if (!s.tags.empty()) {
    m.LongVersion = fmt::format("{} [{}]", m.LongVersion, fmt::join(s.tags, ", "));
  }
  return m;
}

const BuildMetadata& Build() {
  static const BuildMetadata m = setBuildMetadata(ProgramBuildSettings());
  return m;
}

base::Error checkVersion(std::string_view version) {
  // "unknown-dev" lacks the leading v, so it needs its own test.
  if (version == "unknown-dev" || RE2::FullMatch(version, versionPattern())) return {};
  return base::NewError(fmt::format("Invalid version string {};\n\tdoes not match regexp {}",
                                    base::Quote(version), kVersionPattern));
}

}  // namespace tw::tarnwick
