// Names in the versions folder come from the versioners and from whatever
// else lands there (the trashcan versioner shares it, a user may put files
// in it): reading a tag must not fail, a tag never reaches past the file's
// own name, and tagging what untagging split gives the name back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "versioner/util.h"

using namespace tw::versioner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string tag = ExtractTag(path);
  if (tag.find('/') != std::string::npos) __builtin_trap();
  auto [name, untagged] = UntagFilename(path);
  if (!untagged.empty()) {
    if (untagged != tag) __builtin_trap();
    if (TagFilename(name, untagged) != path) __builtin_trap();
  } else if (!name.empty()) {
    __builtin_trap();
  }
  // A tag of the usual form put into the name comes back out, unless the
  // name's own extension holds a "~" and so reads as the older form.
  constexpr std::string_view kTag = "20240131-235959";
  const std::string tagged = TagFilename(path, kTag);
  auto [back, backTag] = UntagFilename(tagged);
  if (!backTag.empty() && (backTag != kTag || back != path)) __builtin_trap();
  return 0;
}
