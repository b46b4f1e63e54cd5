/*
 * Fetches the release listing, decodes it and picks the release to upgrade to. LatestRelease
 * chains the steps: the body goes through DecodeReleases into a list, and SelectLatestRelease
 * chooses from it. Fetching and decoding problems are logged and not returned, so they reach the
 * caller as a shorter or empty list.
 */
#include "upgrade/upgrade_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/platform.h"
#include "upgrade/debug.h"
#include "versioncmp/compare.h"

namespace tw::upgrade {

const base::Error ErrNoVersionToSelect = base::NewError("no version to select");
const base::Error ErrNoReleaseDownload = base::NewError("couldn't find a release to download");
const base::Error ErrUpgradeUnsupported = base::NewError("upgrade unsupported");
const base::Error ErrUpgradeInProgress = base::NewError("upgrade already in progress");

using versioncmp::CompareVersions;

std::string UserAgent(std::string_view runningVersion) {
  return fmt::format("tarnwick {} ({} {}-{})", runningVersion, base::Toolchain(), base::kOS,
                     base::Arch());
}

// The final dot ends the version, so the prefix for v1.2.3 doesn't match an asset of v1.2.30.
std::string AssetPrefix(std::string_view tag) {
  return fmt::format("tarnwick-{}-{}-{}.", base::kOS, base::Arch(), tag);
}

std::string_view BaseName(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

namespace {

using nlohmann::json;

// Records the first member of the wrong kind; decoding goes on.
void wrongKind(base::Error* err, std::string_view where, std::string_view want) {
  // Later errors don't replace the first, and a null err means the caller doesn't want to know.
  if (err != nullptr && !*err) {
    *err = base::NewError(fmt::format("decoding release listing: {} is not {}", where, want));
  }
}

void readString(const json& obj, const char* key, std::string& out, base::Error* err,
                std::string_view where) {
  auto it = obj.find(key);
  // A missing or null member leaves out as it was and is no error.
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) return wrongKind(err, fmt::format("{}.{}", where, key), "a string");
  out = it->get<std::string>();
}

Asset decodeAsset(const json& j, base::Error* err) {
  Asset a;
  if (!j.is_object()) {
    wrongKind(err, "an asset", "an object");
    return a;
  }
  readString(j, "url", a.URL, err, "asset");
  readString(j, "name", a.Name, err, "asset");
  return a;
}

Release decodeRelease(const json& j, base::Error* err) {
  Release r;
  // An entry that isn't an object still yields a release, with an empty tag and no assets, so the
  // list keeps its length.
  if (!j.is_object()) {
    wrongKind(err, "a release", "an object");
    return r;
  }
  readString(j, "tag_name", r.Tag, err, "release");
  if (auto it = j.find("prerelease"); it != j.end() && !it->is_null()) {
    if (it->is_boolean()) {
      r.Prerelease = it->get<bool>();
    } else {
      wrongKind(err, "release.prerelease", "a boolean");
    }
  }
  if (auto it = j.find("assets"); it != j.end() && !it->is_null()) {
    if (it->is_array()) {
      for (const auto& a : *it) r.Assets.push_back(decodeAsset(a, err));
    } else {
      wrongKind(err, "release.assets", "an array");
    }
  }
  return r;
}

}  // namespace

// Text that isn't JSON gives an empty list, while a member of the wrong kind sets err and the rest
// is still decoded. A caller can therefore get both releases and an error.
std::vector<Release> DecodeReleases(std::string_view body, base::Error* err) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    if (err != nullptr) *err = base::NewError(e.what());
    return {};
  }
  std::vector<Release> rels;
  if (!doc.is_array()) {
    wrongKind(err, "the listing", "an array");
    return rels;
  }
  for (const auto& r : doc) rels.push_back(decodeRelease(r, err));
  return rels;
}

std::vector<Release> FetchLatestReleases(Fetcher& f, const std::string& url,
                                         std::string_view runningVersion) {
  auto resp = f.Get(url, {{"User-Agent", UserAgent(runningVersion)}}, kMaxListingBytes);
  if (!resp) {
    l().Infoln("Couldn't fetch release information:", resp.error());
    return {};
  }
  if (resp->status > 299) {
    l().Infoln("API call returned HTTP error:", resp->statusLine);
    return {};
  }
  base::Error err;
  auto rels = DecodeReleases(resp->body, &err);
  if (err) l().Infoln("Fetching release information:", err);
  return rels;
}

// Newest first; releases that compare equal keep their order.
void SortByRelease(std::vector<Release>& rels) {
  std::stable_sort(rels.begin(), rels.end(), [](const Release& a, const Release& b) {
    return CompareVersions(a.Tag, b.Tag) > 0;
  });
}

base::Result<Release> SelectLatestRelease(std::vector<Release> rels,
                                          std::string_view runningVersion, bool upgradeToPre) {
  if (rels.empty()) return base::Fail(ErrNoVersionToSelect);
  // Oldest first.
  std::stable_sort(rels.begin(), rels.end(), [](const Release& a, const Release& b) {
    return CompareVersions(a.Tag, b.Tag) < 0;
  });
  // Points into rels, which must not change after the sort. With v1.3.0, v1.4.0 and v2.0.0 listed
  // and v1.2.0 running, it moves to v1.3.0 and v1.4.0, and then v2.0.0 ends the loop. With v1.4.0
  // running, the selected v1.4.0 isn't newer, so the loop goes on to v2.0.0. The result may equal
  // or precede the running version.
  const Release* selected = nullptr;
  for (const auto& rel : rels) {
    // A release within the running major version wins over a newer major.
    if (selected != nullptr && CompareVersions(rel.Tag, runningVersion) == versioncmp::MajorNewer &&
        CompareVersions(selected->Tag, runningVersion) == versioncmp::Newer) {
      break;
    }
    if (rel.Prerelease && !upgradeToPre) {
      l().Debugln("skipping pre-release", rel.Tag);
      continue;
    }
    const std::string prefix = AssetPrefix(rel.Tag);
    // Releases without an asset for this system are passed over, so an older one that has it can
    // still be chosen.
    const bool fits = std::any_of(rel.Assets.begin(), rel.Assets.end(), [&](const Asset& a) {
      return BaseName(a.Name).starts_with(prefix);
    });
    if (fits) {
      l().Debugln("selected", rel.Tag);
      selected = &rel;
    }
  }
  if (selected == nullptr) return base::Fail(ErrNoReleaseDownload);
  return *selected;
}

base::Result<Release> LatestRelease(Fetcher& f, const std::string& url,
                                    std::string_view runningVersion, bool upgradeToPre) {
  return SelectLatestRelease(FetchLatestReleases(f, url, runningVersion), runningVersion,
                             upgradeToPre);
}

}  // namespace tw::upgrade
