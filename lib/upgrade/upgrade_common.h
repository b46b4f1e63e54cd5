// What there is to upgrade to: the release listing, the choice of the
// release for this system, and the error values every upgrade caller shares
// (the actions, the automatic loop, the REST endpoints). The listing is
// fetched through a Fetcher, the one seam to HTTP. Pure functions apart from
// the fetch; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::upgrade {

extern const base::Error ErrNoVersionToSelect;   // "no version to select"
extern const base::Error ErrNoReleaseDownload;   // "couldn't find a release to download"
extern const base::Error ErrUpgradeUnsupported;  // "upgrade unsupported"
extern const base::Error ErrUpgradeInProgress;   // "upgrade already in progress"

// One downloadable file of a release.
struct Asset {
  std::string URL;   // "url"
  std::string Name;  // "name"; only the part after the last "/" counts
  bool operator==(const Asset&) const = default;
};

// One entry of the release listing.
struct Release {
  std::string Tag;          // "tag_name", "v1.2.3" or "v1.2.3-rc.1"
  bool Prerelease = false;  // "prerelease"
  std::vector<Asset> Assets;
  bool operator==(const Release&) const = default;
};

// The body of an HTTP answer, read whatever its status.
struct Response {
  int status = 0;
  std::string statusLine;  // "404 Not Found"
  std::string body;
};

struct Header {
  std::string name;
  std::string value;
};

// The one road of the upgrade code to HTTP. Implementations keep their own
// time-outs and proxy rules.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // GET url with the headers. At most maxBodyBytes of the body are read, the
  // rest is left unread; only a transport failure is an error.
  virtual base::Result<Response> Get(const std::string& url, const std::vector<Header>& headers,
                                     size_t maxBodyBytes) = 0;
};

// Largest listing body read; anything longer fails to decode.
inline constexpr size_t kMaxListingBytes = 10 << 20;

// "tarnwick <version> (<toolchain> linux-<arch>)".
std::string UserAgent(std::string_view runningVersion);
// "tarnwick-linux-<arch>-<tag>.": the start of a release's asset names for
// this system.
std::string AssetPrefix(std::string_view tag);
// The text after the last "/".
std::string_view BaseName(std::string_view name);

// Decodes a listing body. A body that is no JSON gives no releases; a member
// of the wrong kind is skipped and reported in the error, the rest kept.
std::vector<Release> DecodeReleases(std::string_view body, base::Error* err);

// The listing at url; empty when the request, the status or the body fails
// (each logged at info level).
std::vector<Release> FetchLatestReleases(Fetcher& f, const std::string& url,
                                         std::string_view runningVersion);
// The release to install for this system: the newest one with an asset of
// this system, skipping pre-releases unless allowed, preferring the newest
// release of the running major version over one of a newer major version.
// It may be older than the running version; callers compare.
base::Result<Release> SelectLatestRelease(std::vector<Release> rels,
                                          std::string_view runningVersion, bool upgradeToPre);
// Newest first.
void SortByRelease(std::vector<Release>& rels);
// FetchLatestReleases, then SelectLatestRelease.
base::Result<Release> LatestRelease(Fetcher& f, const std::string& url,
                                    std::string_view runningVersion, bool upgradeToPre);

// Where the automatic loop and the actions get the latest release; a seam so
// they can be tested without HTTP.
class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  virtual base::Result<Release> Latest(const std::string& releasesURL,
                                       std::string_view runningVersion, bool upgradeToPre) = 0;
};

// A ReleaseSource over a Fetcher, which must outlive it.
class FetchingReleaseSource final : public ReleaseSource {
 public:
  explicit FetchingReleaseSource(Fetcher& f) : f_(f) {}
  base::Result<Release> Latest(const std::string& releasesURL, std::string_view runningVersion,
                               bool upgradeToPre) override {
    return LatestRelease(f_, releasesURL, runningVersion, upgradeToPre);
  }

 private:
  Fetcher& f_;
};

}  // namespace tw::upgrade
