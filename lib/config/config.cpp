/*
 * Gives the configuration document its table of stored keys and the operations that duplicate and
 * index it. The table is constant data built at compile time, so the reference Describe returns
 * stays valid for the whole run. Copy and DeviceMap accept a document whose lists are absent and
 * treat them as having no entries.
 */
#include "config/config.h"

namespace tw::config {

const util::Schema& XMLName::Describe() {
  using util::Field;
  static constexpr Field kFields[] = {
      Field::Of<&XMLName::Space>("Space", {.msgpack = "Space"}),
      Field::Of<&XMLName::Local>("Local", {.msgpack = "Local"}),
  };
  static constexpr util::Schema kSchema{"XMLName", kFields};
  return kSchema;
}

const util::Schema& Configuration::Describe() {
  using util::Field;
  using C = Configuration;
  // XMLName has no JSON key but is stored in msgpack as "8", while MyID and OriginalVersion are
  // "-" in all three forms.
  static constexpr Field kFields[] = {
      Field::Of<&C::Version>("Version", {.xml = "version,attr", .json = "version", .msgpack = "1"}),
      Field::Of<&C::Folders>("Folders", {.xml = "folder", .json = "folders", .msgpack = "2"}),
      Field::Of<&C::Devices>("Devices", {.xml = "device", .json = "devices", .msgpack = "3"}),
      Field::Of<&C::GUI>("GUI", {.xml = "gui", .json = "gui", .msgpack = "4"}),
      Field::Of<&C::Options>("Options", {.xml = "options", .json = "options", .msgpack = "5"}),
      Field::Of<&C::IgnoredDevices>(
          "IgnoredDevices", {.xml = "ignoredDevice", .json = "ignoredDevices", .msgpack = "6"}),
      Field::Of<&C::IgnoredFolders>(
          "IgnoredFolders", {.xml = "ignoredFolder", .json = "ignoredFolders", .msgpack = "7"}),
      Field::Of<&C::XMLName>("XMLName", {.xml = "configuration", .json = "-", .msgpack = "8"}),
      Field::Of<&C::MyID>("MyID", {.xml = "-", .json = "-", .msgpack = "-"}),
      Field::Of<&C::OriginalVersion>("OriginalVersion", {.xml = "-", .json = "-", .msgpack = "-"}),
  };
  static constexpr util::Schema kSchema{"Configuration", kFields};
  return kSchema;
}

Configuration Configuration::Copy() const {
  Configuration c = *this;
  // emplace drops the folders the assignment brought along. They are added again through their own
  // Copy, which also makes their inner lists present.
  c.Folders.emplace();
  if (Folders) {
    c.Folders->reserve(Folders->size());
    for (const auto& f : *Folders) c.Folders->push_back(f.Copy());
  }
  c.Devices.emplace();
  if (Devices) {
    c.Devices->reserve(Devices->size());
    for (const auto& d : *Devices) c.Devices->push_back(d.Copy());
  }
  c.Options = Options.Copy();
  // IDs and strings have no Copy of their own, so a present list is kept as assigned.
  if (!c.IgnoredDevices) c.IgnoredDevices.emplace();
  if (!c.IgnoredFolders) c.IgnoredFolders.emplace();
  return c;
}

std::unordered_map<protocol::DeviceID, DeviceConfiguration> Configuration::DeviceMap() const {
  std::unordered_map<protocol::DeviceID, DeviceConfiguration> m;
  if (!Devices) return m;
  // Plain insert would keep the first entry of a repeated ID instead.
  for (const auto& d : *Devices) m.insert_or_assign(d.DeviceID, d);
  return m;
}

}  // namespace tw::config
