/*
 * Holds the stored keys of a device entry, its copy and its ordering. Describe hands every caller
 * the same compile-time table. Copy turns absent lists into present ones, and Sort goes by the ID
 * alone, so a name or setting does not affect an entry's place.
 */
#include "config/deviceconfiguration.h"

#include <algorithm>

namespace tw::config {

const util::Schema& DeviceConfiguration::Describe() {
  using util::Field;
  using D = DeviceConfiguration;
  // Both lists carry omitempty in XML, for which an empty list counts the same as an absent one.
  static constexpr Field kFields[] = {
      Field::Of<&D::DeviceID>("DeviceID", {.xml = "id,attr", .json = "deviceID", .msgpack = "1"}),
      Field::Of<&D::Name>("Name", {.xml = "name,attr,omitempty", .json = "name", .msgpack = "2"}),
      Field::Of<&D::Addresses>("Addresses",
                               {.xml = "address,omitempty", .json = "addresses", .msgpack = "3"}),
      Field::Of<&D::Compression>(
          "Compression", {.xml = "compression,attr", .json = "compression", .msgpack = "4"}),
      Field::Of<&D::CertName>(
          "CertName", {.xml = "certName,attr,omitempty", .json = "certName", .msgpack = "5"}),
      Field::Of<&D::Introducer>("Introducer",
                                {.xml = "introducer,attr", .json = "introducer", .msgpack = "6"}),
      Field::Of<&D::SkipIntroductionRemovals>("SkipIntroductionRemovals",
                                              {.xml = "skipIntroductionRemovals,attr",
                                               .json = "skipIntroductionRemovals",
                                               .msgpack = "7"}),
      Field::Of<&D::IntroducedBy>(
          "IntroducedBy", {.xml = "introducedBy,attr", .json = "introducedBy", .msgpack = "8"}),
      Field::Of<&D::Paused>("Paused", {.xml = "paused", .json = "paused", .msgpack = "9"}),
      Field::Of<&D::AllowedNetworks>(
          "AllowedNetworks",
          {.xml = "allowedNetwork,omitempty", .json = "allowedNetworks", .msgpack = "10"}),
      Field::Of<&D::AutoAcceptFolders>(
          "AutoAcceptFolders",
          {.xml = "autoAcceptFolders", .json = "autoAcceptFolders", .msgpack = "11"}),
      Field::Of<&D::MaxSendKbps>("MaxSendKbps",
                                 {.xml = "maxSendKbps", .json = "maxSendKbps", .msgpack = "12"}),
      Field::Of<&D::MaxRecvKbps>("MaxRecvKbps",
                                 {.xml = "maxRecvKbps", .json = "maxRecvKbps", .msgpack = "13"}),
  };
  static constexpr util::Schema kSchema{"DeviceConfiguration", kFields};
  return kSchema;
}

DeviceConfiguration DeviceConfiguration::Copy() const {
  DeviceConfiguration c = *this;
  // The assignment has already duplicated the contents of a present list. Filling in an absent one
  // lets users of the copy loop over it or append without testing for it first.
  if (!c.Addresses) c.Addresses.emplace();
  if (!c.AllowedNetworks) c.AllowedNetworks.emplace();
  return c;
}

void Sort(DeviceConfigurationList& l) {
  // The stable sort keeps entries with equal IDs in their given order. Configuration::DeviceMap
  // lets the last of them win, so an unstable sort could change which entry is used.
  std::stable_sort(l.begin(), l.end(),
                   [](const auto& a, const auto& b) { return a.DeviceID.Compare(b.DeviceID) < 0; });
}

}  // namespace tw::config
