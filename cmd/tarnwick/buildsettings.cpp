// The build settings, passed in by CMake to this file alone so that a new
// version or build time recompiles nothing else.
#include "buildinfo.h"

namespace tw::tarnwick {

namespace {

std::vector<std::string> splitTags(std::string_view s) {
  std::vector<std::string> tags;
  while (!s.empty()) {
    size_t i = s.find(',');
    std::string_view tag = s.substr(0, i);
    if (!tag.empty()) tags.emplace_back(tag);
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return tags;
}

}  // namespace

const BuildSettings& ProgramBuildSettings() {
  static const BuildSettings s{
      .version = TW_VERSION,
      .codename = TW_CODENAME,
      .user = TW_BUILD_USER,
      .host = TW_BUILD_HOST,
      .stampUnix = TW_BUILD_STAMP,
      .tags = splitTags(TW_BUILD_TAGS),
  };
  return s;
}

}  // namespace tw::tarnwick
