/*
 * Declares the stored keys of a folder and of its device entries, and derives adjusted copies of a
 * folder. The folder table also carries restart marks, which RequiresRestartOnly uses to blank the
 * fields that may change while running. Comparing two such reduced folders tells whether a change
 * needs a restart. The Sort functions put device entries and folders in an order that depends on
 * their IDs alone, except that equal IDs keep their given order.
 */
#include "config/folderconfiguration.h"

#include <fmt/core.h>

#include <algorithm>

#include "util/utils.h"

namespace tw::config {

const util::Schema& FolderDeviceConfiguration::Describe() {
  using util::Field;
  using D = FolderDeviceConfiguration;
  static constexpr Field kFields[] = {
      Field::Of<&D::DeviceID>("DeviceID", {.xml = "id,attr", .json = "deviceID", .msgpack = "1"}),
      Field::Of<&D::IntroducedBy>(
          "IntroducedBy", {.xml = "introducedBy,attr", .json = "introducedBy", .msgpack = "2"}),
  };
  static constexpr util::Schema kSchema{"FolderDeviceConfiguration", kFields};
  return kSchema;
}

const util::Schema& FolderConfiguration::Describe() {
  using util::Field;
  using F = FolderConfiguration;
  // Entries stand in member order, so the msgpack numbers are not in sequence: 29 lies between 12
  // and 14. A new field needs a number no other entry uses, wherever it is placed. It counts as
  // needing a restart unless it is marked "false", as Label and Devices are. MarkerName has XML
  // and JSON keys but none in msgpack. The Deprecated fields have an XML key alone, with
  // omitempty, so that a zero value counts as empty there.
  static constexpr Field kFields[] = {
      Field::Of<&F::ID>("ID", {.xml = "id,attr", .json = "id", .msgpack = "1"}),
      Field::Of<&F::Label>(
          "Label", {.xml = "label,attr", .json = "label", .msgpack = "2", .restart = "false"}),
      Field::Of<&F::FilesystemType>(
          "FilesystemType", {.xml = "filesystemType", .json = "filesystemType", .msgpack = "3"}),
      Field::Of<&F::Path>("Path", {.xml = "path,attr", .json = "path", .msgpack = "4"}),
      Field::Of<&F::Type>("Type", {.xml = "type,attr", .json = "type", .msgpack = "5"}),
      Field::Of<&F::Devices>(
          "Devices", {.xml = "device", .json = "devices", .msgpack = "6", .restart = "false"}),
      Field::Of<&F::RescanIntervalS>(
          "RescanIntervalS",
          {.xml = "rescanIntervalS,attr", .json = "rescanIntervalS", .msgpack = "7"}),
      Field::Of<&F::FSWatcherEnabled>(
          "FSWatcherEnabled",
          {.xml = "fsWatcherEnabled,attr", .json = "fsWatcherEnabled", .msgpack = "27"}),
      Field::Of<&F::FSWatcherDelayS>(
          "FSWatcherDelayS",
          {.xml = "fsWatcherDelayS,attr", .json = "fsWatcherDelayS", .msgpack = "28"}),
      Field::Of<&F::IgnorePerms>(
          "IgnorePerms", {.xml = "ignorePerms,attr", .json = "ignorePerms", .msgpack = "8"}),
      Field::Of<&F::AutoNormalize>(
          "AutoNormalize", {.xml = "autoNormalize,attr", .json = "autoNormalize", .msgpack = "9"}),
      Field::Of<&F::MinDiskFree>("MinDiskFree",
                                 {.xml = "minDiskFree", .json = "minDiskFree", .msgpack = "10"}),
      Field::Of<&F::Versioning>("Versioning",
                                {.xml = "versioning", .json = "versioning", .msgpack = "11"}),
      Field::Of<&F::Copiers>("Copiers", {.xml = "copiers", .json = "copiers", .msgpack = "12"}),
      Field::Of<&F::PullerMaxPendingKiB>(
          "PullerMaxPendingKiB",
          {.xml = "pullerMaxPendingKiB", .json = "pullerMaxPendingKiB", .msgpack = "29"}),
      Field::Of<&F::Hashers>("Hashers", {.xml = "hashers", .json = "hashers", .msgpack = "14"}),
      Field::Of<&F::Order>("Order", {.xml = "order", .json = "order", .msgpack = "15"}),
      Field::Of<&F::IgnoreDelete>("IgnoreDelete",
                                  {.xml = "ignoreDelete", .json = "ignoreDelete", .msgpack = "16"}),
      Field::Of<&F::ScanProgressIntervalS>(
          "ScanProgressIntervalS",
          {.xml = "scanProgressIntervalS", .json = "scanProgressIntervalS", .msgpack = "17"}),
      Field::Of<&F::PullerPauseS>("PullerPauseS",
                                  {.xml = "pullerPauseS", .json = "pullerPauseS", .msgpack = "19"}),
      Field::Of<&F::MaxConflicts>("MaxConflicts",
                                  {.xml = "maxConflicts", .json = "maxConflicts", .msgpack = "20"}),
      Field::Of<&F::DisableSparseFiles>(
          "DisableSparseFiles",
          {.xml = "disableSparseFiles", .json = "disableSparseFiles", .msgpack = "21"}),
      Field::Of<&F::DisableTempIndexes>(
          "DisableTempIndexes",
          {.xml = "disableTempIndexes", .json = "disableTempIndexes", .msgpack = "22"}),
      Field::Of<&F::Paused>("Paused", {.xml = "paused", .json = "paused", .msgpack = "23"}),
      Field::Of<&F::WeakHashThresholdPct>(
          "WeakHashThresholdPct",
          {.xml = "weakHashThresholdPct", .json = "weakHashThresholdPct", .msgpack = "24"}),
      Field::Of<&F::MarkerName>("MarkerName",
                                {.xml = "markerName", .json = "markerName", .msgpack = "-"}),
      Field::Of<&F::UseLargeBlocks>(
          "UseLargeBlocks", {.xml = "useLargeBlocks", .json = "useLargeBlocks", .msgpack = "30"}),
      Field::Of<&F::DeprecatedReadOnly>("DeprecatedReadOnly",
                                        {.xml = "ro,attr,omitempty", .json = "-", .msgpack = "-"}),
      Field::Of<&F::DeprecatedMinDiskFreePct>(
          "DeprecatedMinDiskFreePct",
          {.xml = "minDiskFreePct,omitempty", .json = "-", .msgpack = "-"}),
      Field::Of<&F::DeprecatedPullers>("DeprecatedPullers",
                                       {.xml = "pullers,omitempty", .json = "-", .msgpack = "-"}),
      Field::Of<&F::ReadOnlySecret>(
          "ReadOnlySecret",
          {.xml = "readOnlySecret,attr", .json = "readOnlySecret", .msgpack = "25"}),
      Field::Of<&F::ReadWriteSecret>(
          "ReadWriteSecret",
          {.xml = "readWriteSecret,attr", .json = "readWriteSecret", .msgpack = "26"}),
  };
  static constexpr util::Schema kSchema{"FolderConfiguration", kFields};
  return kSchema;
}

// The cached filesystem is copied as a pointer, so the copy and the original refer to the same
// object.
FolderConfiguration FolderConfiguration::Copy() const {
  FolderConfiguration c = *this;
  if (!c.Devices) c.Devices.emplace();
  // The versioning part has a Copy of its own because its parameter map can be absent too; the
  // copy has it present.
  c.Versioning = Versioning.Copy();
  return c;
}

// Works by blanking what does not matter, so a field nobody marked still counts. If two folders
// differ in Label alone, both labels become empty and the results are equal; if they differ in
// Path, the results differ.
FolderConfiguration FolderConfiguration::RequiresRestartOnly() const {
  FolderConfiguration c = *this;
  // The filesystem is not a field of the table, so the pass over the tags cannot reach it and it
  // is cleared by hand.
  c.cachedFilesystem.reset();
  // Supplies the neutral values: a default folder has an empty Label and absent Devices.
  const FolderConfiguration blank;
  // Goes through the table and copies a field from blank into c where the function returns true
  // for its restart tag. The order of the first two arguments matters: swapped, blank would be the
  // target.
  util::CopyMatchingTag(blank, c, "restart", [](std::string_view v) {
    // An unexpected mark is reported as a bug, so a misspelt one cannot pass for an untagged
    // field. That includes "true", which the options table uses but which has no meaning for
    // folders.
    if (!v.empty() && v != "false") {
      base::Bug(fmt::format("unexpected tag value: {}. expected untagged or \"false\"", v));
    }
    // True means that the field needs no restart and is to be overwritten; an untagged field gives
    // false and keeps its value.
    return v == "false";
  });
  return c;
}

void Sort(FolderDeviceConfigurationList& l) {
  // The same byte order as for the configuration's own device list, so both lists rank a given
  // pair of devices alike.
  std::stable_sort(l.begin(), l.end(),
                   [](const auto& a, const auto& b) { return a.DeviceID.Compare(b.DeviceID) < 0; });
}

void Sort(FolderConfigurationList& l) {
  // std::string compares its characters as unsigned bytes, whatever the locale: "B" comes before
  // "a", and letters outside ASCII come after all ASCII ones.
  std::stable_sort(l.begin(), l.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
}

}  // namespace tw::config
