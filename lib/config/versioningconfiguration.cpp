#include "config/versioningconfiguration.h"

namespace tw::config {

const util::Schema& VersioningConfiguration::Describe() {
  using util::Field;
  using V = VersioningConfiguration;
  // XML goes through the "param" elements of the stored-form code, not
  // through these names.
  static constexpr Field kFields[] = {
      Field::Of<&V::Type>("Type",
                          {.xml = "type,attr,omitempty", .json = "type", .msgpack = "Type"}),
      Field::Of<&V::Params>("Params", {.xml = "param", .json = "params", .msgpack = "Params"}),
  };
  static constexpr util::Schema kSchema{"VersioningConfiguration", kFields};
  return kSchema;
}

VersioningConfiguration VersioningConfiguration::Copy() const {
  VersioningConfiguration c = *this;
  if (!c.Params) c.Params.emplace();
  return c;
}

}  // namespace tw::config
