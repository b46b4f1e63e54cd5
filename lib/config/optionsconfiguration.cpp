/*
 * Ties each option of the global section to its stored names, textual default and restart mark in
 * one constant table, and derives two kinds of copy from such a section. Generic helpers work from
 * the table rather than from the struct: the MessagePack code walks it to write and read stored
 * keys, and util::CopyMatchingTag picks fields by their marks. A freshly constructed section
 * therefore holds plain zero values, and the declared defaults come in only when a helper applies
 * them. Nothing here keeps changing state: the table is constant and both copies are built in
 * locals.
 */
#include "config/optionsconfiguration.h"

#include <fmt/core.h>

#include "util/utils.h"

namespace tw::config {

namespace {

// Turns an absent list into an empty one in place. The difference matters to what is stored: the
// MessagePack writer emits nil for an absent list and an array of zero elements for an empty one.
void makePresent(util::List<std::string>& l) {
  // The test protects a list that already has a value: an unconditional emplace() would replace
  // {"default"} with an empty list.
  if (!l) l.emplace();
}

}  // namespace

// Hands out the same constant schema on each call, so callers may keep the reference. An option
// added to the struct has to be entered here too, or code driven by the table passes over it: it
// would be neither written to nor read from the MessagePack form, and RequiresRestartOnly would
// leave it at zero.
const util::Schema& OptionsConfiguration::Describe() {
  using util::Field;
  using O = OptionsConfiguration;
  // Order and msgpack keys are both part of the stored format. Keys are texts, "10" and not the
  // number 10, and a map entry goes to the first field with an equal key, so with a duplicate key
  // the second field would never be filled. A record stored as an array is matched by position
  // among the stored fields instead: counting from 0, element 4 is LocalAnnPort and element 36 is
  // DefaultFolderPath, although its key is "47". Inserting or moving a stored field shifts that
  // reading. The key "-" keeps a field out of MessagePack and takes no position.
  static constexpr Field kFields[] = {
      Field::Of<&O::ListenAddresses>(
          "ListenAddresses",
          {.xml = "listenAddress", .json = "listenAddresses", .msgpack = "1", .def = "default"}),
      Field::Of<&O::GlobalAnnServers>("GlobalAnnServers", {.xml = "globalAnnounceServer",
                                                           .json = "globalAnnounceServers",
                                                           .msgpack = "2",
                                                           .def = "default",
                                                           .restart = "true"}),
      Field::Of<&O::GlobalAnnEnabled>("GlobalAnnEnabled", {.xml = "globalAnnounceEnabled",
                                                           .json = "globalAnnounceEnabled",
                                                           .msgpack = "3",
                                                           .def = "true",
                                                           .restart = "true"}),
      Field::Of<&O::LocalAnnEnabled>("LocalAnnEnabled", {.xml = "localAnnounceEnabled",
                                                         .json = "localAnnounceEnabled",
                                                         .msgpack = "4",
                                                         .def = "true",
                                                         .restart = "true"}),
      Field::Of<&O::LocalAnnPort>("LocalAnnPort", {.xml = "localAnnouncePort",
                                                   .json = "localAnnouncePort",
                                                   .msgpack = "5",
                                                   .def = "22027",
                                                   .restart = "true"}),
      Field::Of<&O::LocalAnnMCAddr>("LocalAnnMCAddr", {.xml = "localAnnounceMCAddr",
                                                       .json = "localAnnounceMCAddr",
                                                       .msgpack = "6",
                                                       .def = "[ff12::8384]:22027",
                                                       .restart = "true"}),
      Field::Of<&O::MaxSendKbps>("MaxSendKbps",
                                 {.xml = "maxSendKbps", .json = "maxSendKbps", .msgpack = "7"}),
      Field::Of<&O::MaxRecvKbps>("MaxRecvKbps",
                                 {.xml = "maxRecvKbps", .json = "maxRecvKbps", .msgpack = "8"}),
      Field::Of<&O::ReconnectIntervalS>("ReconnectIntervalS", {.xml = "reconnectionIntervalS",
                                                               .json = "reconnectionIntervalS",
                                                               .msgpack = "9",
                                                               .def = "60"}),
      Field::Of<&O::RelaysEnabled>(
          "RelaysEnabled",
          {.xml = "relaysEnabled", .json = "relaysEnabled", .msgpack = "10", .def = "true"}),
      Field::Of<&O::RelayReconnectIntervalM>("RelayReconnectIntervalM",
                                             {.xml = "relayReconnectIntervalM",
                                              .json = "relayReconnectIntervalM",
                                              .msgpack = "11",
                                              .def = "5"}),
      Field::Of<&O::StartBrowser>(
          "StartBrowser",
          {.xml = "startBrowser", .json = "startBrowser", .msgpack = "12", .def = "true"}),
      Field::Of<&O::NATEnabled>(
          "NATEnabled",
          {.xml = "natEnabled", .json = "natEnabled", .msgpack = "13", .def = "true"}),
      Field::Of<&O::NATLeaseM>(
          "NATLeaseM",
          {.xml = "natLeaseMinutes", .json = "natLeaseMinutes", .msgpack = "14", .def = "60"}),
      Field::Of<&O::NATRenewalM>(
          "NATRenewalM",
          {.xml = "natRenewalMinutes", .json = "natRenewalMinutes", .msgpack = "15", .def = "30"}),
      Field::Of<&O::NATTimeoutS>(
          "NATTimeoutS",
          {.xml = "natTimeoutSeconds", .json = "natTimeoutSeconds", .msgpack = "16", .def = "10"}),
      Field::Of<&O::URAccepted>(
          "URAccepted", {.xml = "urAccepted", .json = "urAccepted", .msgpack = "17", .def = "3"}),
      Field::Of<&O::URSeen>("URSeen",
                            {.xml = "urSeen", .json = "urSeen", .msgpack = "18", .def = "3"}),
      Field::Of<&O::URUniqueID>("URUniqueID",
                                {.xml = "urUniqueID", .json = "urUniqueId", .msgpack = "19"}),
      Field::Of<&O::URURL>(
          "URURL", {.xml = "urURL", .json = "urURL", .msgpack = "20", .def = kDefaultURURL}),
      Field::Of<&O::URPostInsecurely>(
          "URPostInsecurely",
          {.xml = "urPostInsecurely", .json = "urPostInsecurely", .msgpack = "21", .def = "false"}),
      Field::Of<&O::URInitialDelayS>(
          "URInitialDelayS",
          {.xml = "urInitialDelayS", .json = "urInitialDelayS", .msgpack = "22", .def = "1800"}),
      Field::Of<&O::RestartOnWakeup>("RestartOnWakeup", {.xml = "restartOnWakeup",
                                                         .json = "restartOnWakeup",
                                                         .msgpack = "23",
                                                         .def = "true",
                                                         .restart = "true"}),
      Field::Of<&O::AutoUpgradeIntervalH>("AutoUpgradeIntervalH", {.xml = "autoUpgradeIntervalH",
                                                                   .json = "autoUpgradeIntervalH",
                                                                   .msgpack = "24",
                                                                   .def = "2",
                                                                   .restart = "true"}),
      Field::Of<&O::UpgradeToPreReleases>("UpgradeToPreReleases", {.xml = "upgradeToPreReleases",
                                                                   .json = "upgradeToPreReleases",
                                                                   .msgpack = "25",
                                                                   .restart = "true"}),
      Field::Of<&O::KeepTemporariesH>(
          "KeepTemporariesH",
          {.xml = "keepTemporariesH", .json = "keepTemporariesH", .msgpack = "26", .def = "24"}),
      Field::Of<&O::CacheIgnoredFiles>("CacheIgnoredFiles", {.xml = "cacheIgnoredFiles",
                                                             .json = "cacheIgnoredFiles",
                                                             .msgpack = "27",
                                                             .def = "false",
                                                             .restart = "true"}),
      Field::Of<&O::ProgressUpdateIntervalS>("ProgressUpdateIntervalS",
                                             {.xml = "progressUpdateIntervalS",
                                              .json = "progressUpdateIntervalS",
                                              .msgpack = "28",
                                              .def = "5"}),
      Field::Of<&O::LimitBandwidthInLan>("LimitBandwidthInLan", {.xml = "limitBandwidthInLan",
                                                                 .json = "limitBandwidthInLan",
                                                                 .msgpack = "29",
                                                                 .def = "false"}),
      Field::Of<&O::MinHomeDiskFree>(
          "MinHomeDiskFree",
          {.xml = "minHomeDiskFree", .json = "minHomeDiskFree", .msgpack = "30", .def = "0%"}),
      Field::Of<&O::ReleasesURL>("ReleasesURL", {.xml = "releasesURL",
                                                 .json = "releasesURL",
                                                 .msgpack = "31",
                                                 .def = kDefaultReleasesURL,
                                                 .restart = "true"}),
      Field::Of<&O::AlwaysLocalNets>(
          "AlwaysLocalNets", {.xml = "alwaysLocalNet", .json = "alwaysLocalNets", .msgpack = "32"}),
      Field::Of<&O::OverwriteRemoteDevNames>("OverwriteRemoteDevNames",
                                             {.xml = "overwriteRemoteDeviceNamesOnConnect",
                                              .json = "overwriteRemoteDeviceNamesOnConnect",
                                              .msgpack = "33",
                                              .def = "true"}),
      Field::Of<&O::TempIndexMinBlocks>("TempIndexMinBlocks", {.xml = "tempIndexMinBlocks",
                                                               .json = "tempIndexMinBlocks",
                                                               .msgpack = "34",
                                                               .def = "10"}),
      Field::Of<&O::UnackedNotificationIDs>(
          "UnackedNotificationIDs",
          {.xml = "unackedNotificationID", .json = "unackedNotificationIDs", .msgpack = "35"}),
      Field::Of<&O::TrafficClass>("TrafficClass",
                                  {.xml = "trafficClass", .json = "trafficClass", .msgpack = "36"}),
      Field::Of<&O::DefaultFolderPath>(
          "DefaultFolderPath",
          {.xml = "defaultFolderPath", .json = "defaultFolderPath", .msgpack = "47"}),
      Field::Of<&O::SetLowPriority>(
          "SetLowPriority",
          {.xml = "setLowPriority", .json = "setLowPriority", .msgpack = "48", .def = "false"}),
      Field::Of<&O::TrackerURL>(
          "TrackerURL",
          {.xml = "trackerURL", .json = "trackerURL", .msgpack = "49", .def = kDefaultTrackerURL}),
      Field::Of<&O::TrackerHMACKey>("TrackerHMACKey", {.xml = "trackerHMACKey",
                                                       .json = "trackerHMACKey",
                                                       .msgpack = "50",
                                                       .def = kDefaultTrackerHMACKey}),
      Field::Of<&O::ConnectionLimit>(
          "ConnectionLimit",
          {.xml = "connectionLimit", .json = "connectionLimit", .msgpack = "51", .def = "128"}),
      Field::Of<&O::DeprecatedUPnPEnabled>(
          "DeprecatedUPnPEnabled", {.xml = "upnpEnabled,omitempty", .json = "-", .msgpack = "-"}),
      Field::Of<&O::DeprecatedUPnPLeaseM>(
          "DeprecatedUPnPLeaseM",
          {.xml = "upnpLeaseMinutes,omitempty", .json = "-", .msgpack = "-"}),
      Field::Of<&O::DeprecatedUPnPRenewalM>(
          "DeprecatedUPnPRenewalM",
          {.xml = "upnpRenewalMinutes,omitempty", .json = "-", .msgpack = "-"}),
      Field::Of<&O::DeprecatedUPnPTimeoutS>(
          "DeprecatedUPnPTimeoutS",
          {.xml = "upnpTimeoutSeconds,omitempty", .json = "-", .msgpack = "-"}),
      Field::Of<&O::DeprecatedRelayServers>(
          "DeprecatedRelayServers", {.xml = "relayServer,omitempty", .json = "-", .msgpack = "-"}),
      Field::Of<&O::DeprecatedMinHomeDiskFreePct>(
          "DeprecatedMinHomeDiskFreePct",
          {.xml = "minHomeDiskFreePct", .json = "-", .msgpack = "-"}),
  };
  // The name given here also appears in decoding errors, followed by the field name: a text found
  // where the port is expected is reported under OptionsConfiguration.LocalAnnPort. Both tables
  // are static, so the schema and the fields it covers outlive the call.
  static constexpr util::Schema kSchema{"OptionsConfiguration", kFields};
  return kSchema;
}

// Copies the whole section first and then fills in lists on the copy, so this section stays as it
// was, its absent lists included. The two may then be stored differently: an absent
// AlwaysLocalNets is nil here and an empty array in the copy.
OptionsConfiguration OptionsConfiguration::Copy() const {
  OptionsConfiguration c = *this;
  // DeprecatedRelayServers, the fifth list in the struct, is not among these; it is left as copied
  // and can stay absent. A new list option that callers of Copy expect to be present needs its own
  // line here.
  makePresent(c.ListenAddresses);
  makePresent(c.GlobalAnnServers);
  makePresent(c.AlwaysLocalNets);
  makePresent(c.UnackedNotificationIDs);
  return c;
}

// Brings over the marked fields alone, so that comparing two results shows just the changes that
// need a restart. Raising MaxSendKbps from 0 to 100 leaves both results equal, since each holds 0
// there; changing LocalAnnPort from 22027 to 1 makes them differ.
OptionsConfiguration OptionsConfiguration::RequiresRestartOnly() const {
  // Zero values from the struct, not the declared defaults: with ReconnectIntervalS at 60 the
  // result still holds 0. The result is therefore fit for comparing, not for use as a working
  // configuration.
  OptionsConfiguration c;
  // The callback receives a field's restart mark and answers whether to copy that field from this
  // section into c. For a field without a mark the text is empty, which means no.
  util::CopyMatchingTag(*this, c, "restart", [](std::string_view v) {
    // Two spellings are accepted, an empty mark and "true". Anything else, "false" or "yes" for
    // instance, is a mistake in the table and not in the user's configuration, so it goes to
    // base::Bug with the text in the message rather than passing quietly as no restart.
    if (!v.empty() && v != "true") {
      base::Bug(fmt::format("unexpected tag value: {}. expected untagged or \"true\"", v));
    }
    return v == "true";
  });
  return c;
}

}  // namespace tw::config
