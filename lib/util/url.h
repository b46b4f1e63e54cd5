// URL parsing for address texts: the configuration's GUI address override,
// listen and discovery addresses, and the proxy named by the environment.
// Follows the generic URL syntax the way the addresses have always been
// read: a scheme is optional, text after "scheme:" without "//" is opaque,
// a host may carry a port. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tw::util {

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // what follows "scheme:" when it does not begin with "/"
  std::string User;    // user information before "@", still escaped
  std::string Host;    // host and port, unescaped
  std::string Path;    // unescaped
  // The path as written, kept only when it differs from the usual escaping
  // of Path ("/a%2Fb" for the Path "/a/b"); empty otherwise.
  std::string RawPath;
  // The text had a "?" with nothing after it.
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;  // unescaped

  // The user name of User, unescaped.
  std::string Username() const;
  // The password of User (what follows its first ":"), unescaped; none
  // when User holds no ":".
  std::optional<std::string> Password() const;

  // The text form: scheme, "//" authority, path and fragment escaped as a
  // URL needs them (the path as written when RawPath still spells Path),
  // query as it was. ParseURL reads it back as the same URL.
  std::string String() const;

  bool operator==(const URL&) const = default;
};

// Fails on control characters, a missing scheme before ":", a colon in the
// first segment of a relative path, a bad port, characters a host may not
// hold or user information may not hold, and malformed %-escapes.
base::Result<URL> ParseURL(std::string_view raw);

// The pairs of a query text ("a=1&b&c=x+y"), unescaped ("+" is a blank),
// in order; "b" alone gives ("b", ""). A pair holding ";" or a malformed
// escape is skipped, as readers of a URL's options do.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);
// A query key or value escaped: letters, digits and "-_.~" kept, blanks as
// "+", every other byte as %XX.
std::string QueryEscape(std::string_view s);

}  // namespace tw::util
