#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "osutil/filenames.h"

namespace tw::osutil {

std::string NormalizedFilename(std::string_view s) {
  // Plain ASCII holds no combining marks: it is in NFC as it stands.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s);
  }
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(s);
  std::string res(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return res;
}

}  // namespace tw::osutil
