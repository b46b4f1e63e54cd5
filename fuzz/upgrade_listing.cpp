// The release listing comes from the release server, or whoever stands in
// for it. Any body must decode to releases (keeping what decodes) or to
// none; the choice made from them is one of them, with an asset for this
// system, and a pre-release only when asked for. Version comparison, which
// orders the listing, answers a against b as the opposite of b against a.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "upgrade/upgrade_common.h"
#include "versioncmp/compare.h"

using namespace tw;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Tags compared with one another; the listing may hold thousands.
constexpr size_t kComparedTags = 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Error err;
  auto rels = upgrade::DecodeReleases({reinterpret_cast<const char*>(data), size}, &err);

  std::vector<std::string> tags = {"v1.2.0", "v1.2.0-rc.1"};
  for (size_t i = 0; i < rels.size() && tags.size() < kComparedTags; i++) {
    tags.push_back(rels[i].Tag);
  }
  for (const auto& a : tags) {
    check(versioncmp::CompareVersions(a, a) == versioncmp::Equal);
    for (const auto& b : tags) {
      check(versioncmp::CompareVersions(a, b) == -versioncmp::CompareVersions(b, a));
    }
  }

  for (bool pre : {false, true}) {
    auto chosen = upgrade::SelectLatestRelease(rels, "v1.2.0", pre);
    if (!chosen) continue;
    check(std::find(rels.begin(), rels.end(), *chosen) != rels.end());
    check(pre || !chosen->Prerelease);
    const std::string prefix = upgrade::AssetPrefix(chosen->Tag);
    check(std::any_of(chosen->Assets.begin(), chosen->Assets.end(), [&](const upgrade::Asset& a) {
      return upgrade::BaseName(a.Name).starts_with(prefix);
    }));
  }
  upgrade::SortByRelease(rels);
  return 0;
}
