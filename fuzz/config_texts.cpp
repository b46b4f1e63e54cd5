// Texts the configuration and the REST API read: URLs, sizes and times.
// Each that parses writes a text that parses back to the same value, and
// that text is stable: what a user saved reads back as it was saved.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "config/size.h"
#include "util/url.h"

using namespace tw;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(const util::URL& a, const util::URL& b) {
  return a.Scheme == b.Scheme && a.Opaque == b.Opaque && a.User == b.User && a.Host == b.Host &&
         a.Path == b.Path && a.RawQuery == b.RawQuery && a.Fragment == b.Fragment;
}

void checkURL(std::string_view text) {
  auto u = util::ParseURL(text);
  if (!u) return;
  const std::string written = u->String();
  auto again = util::ParseURL(written);
  check(again.has_value() && same(*again, *u));
  check(again->String() == written);
}

void checkSize(std::string_view text) {
  auto s = config::ParseSize(text);
  if (!s) return;
  check(std::isfinite(s->Value));
  const std::string written = s->String();
  auto again = config::ParseSize(written);
  check(again.has_value() && *again == *s);
  check(again->String() == written);
}

void checkTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return;
  const std::string written = t->RFC3339Nano();
  auto again = base::ParseRFC3339(written);
  check(again.has_value() && again->Equal(*t) && again->Offset() == t->Offset());
  check(again->RFC3339Nano() == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkURL(text);
  checkSize(text);
  checkTime(text);
  return 0;
}
