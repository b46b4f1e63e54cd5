// URL parsing for the configuration's address texts (the GUI address
// override, listen and discovery addresses). Follows the generic URL syntax
// the way the addresses have always been read: a scheme is optional, text
// after "scheme:" without "//" is opaque, a host may carry a port.
// Internal to the component and its tests. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::config {

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // what follows "scheme:" when it does not begin with "/"
  std::string User;    // user information before "@", still escaped
  std::string Host;    // host and port, unescaped
  std::string Path;    // unescaped
  std::string RawQuery;
  std::string Fragment;  // unescaped

  // The text form: scheme, "//" authority, path and fragment escaped as a
  // URL needs them, query as it was. ParseURL reads it back as the same URL.
  std::string String() const;
};

// Fails on control characters, a missing scheme before ":", a colon in the
// first segment of a relative path, a bad port, characters a host may not
// hold and malformed %-escapes.
base::Result<URL> ParseURL(std::string_view raw);

}  // namespace tw::config
