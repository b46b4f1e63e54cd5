// Releases and the self-upgrade as the rest of the program sees them: a
// release of the listing, the component's fixed errors, and the narrow
// view through which the REST API asks for the latest release and
// installs it. Until the listing and installation are built, the view
// that start-up passes refuses with ErrUpgradeUnsupported. Any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::upgrade {

extern const base::Error ErrNoVersionToSelect;   // "no version to select"
extern const base::Error ErrNoReleaseDownload;   // "couldn't find a release to download"
extern const base::Error ErrUpgradeUnsupported;  // "upgrade unsupported"
extern const base::Error ErrUpgradeInProgress;   // "upgrade already in progress"

struct Asset {
  std::string URL;
  std::string Name;
};

struct Release {
  std::string Tag;
  bool Prerelease = false;
  std::vector<Asset> Assets;
};

class Releases {
 public:
  virtual ~Releases() = default;
  // The newest release the listing at url offers to a program of version
  // current.
  virtual base::Result<Release> LatestRelease(std::string_view url, std::string_view current,
                                              bool upgradeToPreReleases) = 0;
  // Installs the release in place of the running program.
  virtual base::Error To(const Release& rel) = 0;
};

// The view while upgrades are not built: every call fails with
// ErrUpgradeUnsupported.
std::unique_ptr<Releases> UnsupportedReleases();

}  // namespace tw::upgrade
