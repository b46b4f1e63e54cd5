// Build metadata: the settings fixed when the program is built (version,
// release code name, builder, build time, tags) and what the program derives
// from them: the release, candidate and beta tests and the long version
// text. Computed once; read by start-up, the REST API, the usage report and
// the upgrade. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tw::tarnwick {

struct BuildSettings {
  std::string version;  // "v1.2.3", "v1.2.3-rc.1", "v1.0.0-dev"
  std::string codename;
  std::string user;
  std::string host;
  int64_t stampUnix = 0;  // build time, Unix seconds
  std::vector<std::string> tags;
};

// The settings this program was built with.
const BuildSettings& ProgramBuildSettings();

struct BuildMetadata {
  std::string Version;
  bool IsRelease = false;    // a plain release or a named pre-release ("v1.2.3-rc.1")
  bool IsCandidate = false;  // a release candidate ("-rc.")
  bool IsBeta = false;       // anything with a pre-release part
  base::Time BuildDate;      // UTC
  // "tarnwick v1.2.3 \"Code Name\" (gcc-12.2.0 linux-amd64) user@host
  // 2024-05-01 12:00:00 UTC", then " [tag1, tag2]" when there are tags.
  std::string LongVersion;
};

BuildMetadata setBuildMetadata(const BuildSettings& s);

// This program's metadata.
const BuildMetadata& Build();

// The pattern every version text must match.
inline constexpr std::string_view kVersionPattern =
    R"(^v\d+\.\d+\.\d+(-[a-z0-9]+)*(\.\d+)*(\+\d+-g[0-9a-f]+)?(-[^\s]+)?$)";

// Success when version matches kVersionPattern (or is "unknown-dev"), else
// the error "Invalid version string %q;\n\tdoes not match regexp %v".
base::Error checkVersion(std::string_view version);

}  // namespace tw::tarnwick
