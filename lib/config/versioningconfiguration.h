// VersioningConfiguration: a folder's versioning policy, a type name and
// its text parameters. A plain value; the empty type means no versioning.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "util/fields.h"

namespace tw::config {

// Text parameters that can be absent as well as present and empty; the
// stored forms tell the two apart.
using VersioningParams = std::optional<std::map<std::string, std::string>>;

struct VersioningConfiguration {
  // "", "external", "simple", "staggered" or "trashcan".
  std::string Type;
  VersioningParams Params;

  // Stored keys of both fields.
  static const util::Schema& Describe();

  // The same type and a map of its own, present even when this one's is absent.
  VersioningConfiguration Copy() const;

  friend bool operator==(const VersioningConfiguration&, const VersioningConfiguration&) = default;
};

}  // namespace tw::config
