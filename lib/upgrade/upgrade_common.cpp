#include "upgrade/upgrade_common.h"

namespace tw::upgrade {

const base::Error ErrNoVersionToSelect = base::NewError("no version to select");
const base::Error ErrNoReleaseDownload = base::NewError("couldn't find a release to download");
const base::Error ErrUpgradeUnsupported = base::NewError("upgrade unsupported");
const base::Error ErrUpgradeInProgress = base::NewError("upgrade already in progress");

namespace {

class unsupported final : public Releases {
 public:
  base::Result<Release> LatestRelease(std::string_view, std::string_view, bool) override {
    return base::Fail(ErrUpgradeUnsupported);
  }
  base::Error To(const Release&) override { return ErrUpgradeUnsupported; }
};

}  // namespace

std::unique_ptr<Releases> UnsupportedReleases() { return std::make_unique<unsupported>(); }

}  // namespace tw::upgrade
