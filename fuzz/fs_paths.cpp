// Paths and glob patterns come from peers, the REST API and ignore files.
// A rooted path must stay below the root; the matcher must not crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fs/basicfs.h"
#include "fs/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view root = "/data/f/";
  if (auto p = tw::fs::rooted(s, root)) {
    if (!p->starts_with(root)) __builtin_trap();
    if (p->find('\0') != std::string::npos) __builtin_trap();
    if (p->find("/../") != std::string::npos || p->ends_with("/..")) __builtin_trap();
    auto canon = tw::fs::Canonicalize(s);
    if (!canon || tw::fs::Canonicalize(*canon).value_or("") != *canon) __builtin_trap();
  }
  // The first newline splits a pattern from a name.
  size_t nl = s.find('\n');
  if (nl != std::string_view::npos) {
    bool bad = false;
    (void)tw::fs::matchElement(s.substr(0, nl), s.substr(nl + 1), &bad);
  }
  return 0;
}
