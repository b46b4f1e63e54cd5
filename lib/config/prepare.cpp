// Preparing and cleaning a configuration document, and the new-document and
// new-folder constructors built on them.
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <unordered_set>

#include "base/quote.h"
#include "config/debug.h"
#include "config/internal.h"
#include "foldersecret/secret.h"
#include "osutil/osutil.h"
#include "rand/random.h"
#include "util/url.h"
#include "util/utils.h"
#include "versioner/versioner.h"

namespace tw::config {

namespace {

// Gives an absent list an empty value and leaves a present one as it is. Later steps dereference
// these lists without a check, so this has to run first.
template <typename T>
void makePresent(util::List<T>& l) {
  if (!l) l.emplace();
}

// The folder's name in messages: its hash for a secret folder.
std::string folderIDForMessages(const FolderConfiguration& f) {
  // The ID of such a folder is the secret itself, so the hash stands in for it in text that may
  // end up in a log.
  if (f.SecrectFolder()) {
    if (auto h = f.FolderInfoHash()) return *h;
  }
  return f.ID;
}

// The scan shared by the three filters: an entry to drop is replaced by
// the last one, which is examined next.
template <typename T, typename Drop>
std::vector<T> filterMovingLast(std::vector<T> list, Drop drop) {
  // Order is not kept: dropping x from [x, a, b] moves b into its slot and gives [b, a]. The
  // predicate runs exactly once for each entry, which the duplicate filters rely on, because
  // theirs records every ID it is asked about.
  size_t i = 0;
  size_t j = list.size();
  while (i < j) {
    if (drop(list[i])) {
      list[i] = std::move(list[j - 1]);
      j--;
    } else {
      i++;
    }
  }
  list.resize(j);
  return list;
}

// Prepares each folder and checks its ID and versioning type.
base::Error prepareFolders(std::vector<FolderConfiguration>& folders) {
  // Stops at the first bad folder, with those before it already prepared. An empty versioning type
  // passes without a lookup.
  std::unordered_set<std::string> seen;
  for (auto& f : folders) {
    prepare(f);
    if (f.ID.empty()) return base::NewError("folder with empty ID in configuration");
    if (!seen.insert(f.ID).second) {
      return base::NewError(fmt::format("duplicate folder ID {} in configuration",
                                        base::Quote(folderIDForMessages(f))));
    }
    // Refused here rather than at folder start, where it would stop the
    // folder on every start of the program.
    const std::string& vt = f.Versioning.Type;
    if (!vt.empty() && !versioner::Factories().contains(vt)) {
      return base::NewError(
          fmt::format("folder {}: Requested versioning type {} that does not exist",
                      f.Description(), base::Quote(vt)));
    }
  }
  return {};
}

}  // namespace

Configuration New(const protocol::DeviceID& myID) {
  Configuration cfg;
  // Set before prepare, which runs migrate by way of clean: a document already at the current
  // version has nothing to migrate.
  cfg.Version = CurrentVersion;
  cfg.OriginalVersion = CurrentVersion;
  // No user input is involved up to the end of this function, so an error can only be a mistake in
  // the program and is reported as a bug.
  if (auto err = util::SetDefaults(cfg)) base::Bug("defaults of Configuration: " + err.Text());
  if (auto err = util::SetDefaults(cfg.Options)) base::Bug("defaults of options: " + err.Text());
  if (auto err = util::SetDefaults(cfg.GUI)) base::Bug("defaults of GUI: " + err.Text());
  if (auto err = prepare(cfg, myID)) base::Bug("error in preparing new folder: " + err.Text());
  return cfg;
}

// Sets the template values, then lets prepare fill in the rest, which for a secret ID may also
// change the type and watcher settings. Empty or repeated IDs are not refused here but in clean,
// once the folder is part of a document.
FolderConfiguration NewFolderConfiguration(const protocol::DeviceID& myID, std::string_view id,
                                           std::string_view label, fs::FilesystemType fsType,
                                           std::string_view path) {
  FolderConfiguration f;
  f.FSWatcherEnabled = true;
  f.FSWatcherDelayS = kDefaultFSWatcherDelayS;
  f.AutoNormalize = true;
  f.MinDiskFree = Size{0, "%"};
  f.MaxConflicts = -1;
  f.ID = std::string(id);
  f.Label = std::string(label);
  f.FilesystemType = fsType;
  f.Path = std::string(path);
  f.Devices = std::vector<FolderDeviceConfiguration>{{myID, {}}};
  prepare(f);
  return f;
}

// The own device has to be in cfg.Devices before clean runs, since clean removes from the folders
// every device that is not configured. On error the document is left partly changed.
base::Error prepare(Configuration& cfg, const protocol::DeviceID& myID) {
  cfg.MyID = myID;
  makePresent(cfg.Devices);
  bool present = std::any_of(cfg.Devices->begin(), cfg.Devices->end(),
                             [&](const DeviceConfiguration& d) { return d.DeviceID == myID; });
  if (!present) {
    DeviceConfiguration self;
    self.DeviceID = myID;
    self.Name = osutil::Hostname();
    cfg.Devices->push_back(std::move(self));
  }
  if (auto err = clean(cfg)) return err;
  // Runs after clean, which has made cfg.Folders present. A folder without a device list gets one
  // holding only the own device.
  for (auto& f : *cfg.Folders) {
    f.Devices = ensureDevicePresent(
        f.Devices ? std::move(*f.Devices) : std::vector<FolderDeviceConfiguration>{}, myID);
  }
  return {};
}

// Makes the lists present, checks the folders, migrates, then removes duplicates and
// contradictions. A folder error returns before the migration, but by then the lists are filled
// and some folders prepared.
base::Error clean(Configuration& cfg) {
  util::FillNilSlices(cfg.Options);
  makePresent(cfg.Folders);
  makePresent(cfg.IgnoredDevices);
  makePresent(cfg.IgnoredFolders);
  makePresent(cfg.Options.AlwaysLocalNets);
  makePresent(cfg.Options.UnackedNotificationIDs);

  if (auto err = prepareFolders(*cfg.Folders)) return err;

  // A configured folder cannot be ignored too: with folder y configured, the ignored list x, y, z
  // becomes x, z.
  std::set<std::string, std::less<>> folderIDs;
  for (const auto& f : *cfg.Folders) folderIDs.insert(f.ID);
  std::erase_if(*cfg.IgnoredFolders, [&](const std::string& id) { return folderIDs.contains(id); });

  cfg.Options.ListenAddresses = util::UniqueStrings(*cfg.Options.ListenAddresses);
  cfg.Options.GlobalAnnServers = util::UniqueStrings(*cfg.Options.GlobalAnnServers);

  migrate(cfg);

  // Taken before duplicates go, which changes nothing about the set.
  std::set<protocol::DeviceID> existing;
  // prepare has done this already, but a direct call to clean may come with the list absent.
  makePresent(cfg.Devices);
  for (const auto& d : *cfg.Devices) existing.insert(d.DeviceID);

  // Sorting comes after the duplicate scan because the scan shuffles the entries.
  cfg.Devices = ensureNoDuplicateDevices(std::move(*cfg.Devices));
  Sort(*cfg.Devices);
  Sort(*cfg.Folders);

  for (auto& f : *cfg.Folders) {
    // Unknown devices go first, then repeated ones, then the rest is sorted. An absent list stays
    // absent here; prepare fills it afterwards.
    if (f.Devices) {
      f.Devices =
          ensureNoDuplicateFolderDevices(ensureExistingDevices(std::move(*f.Devices), existing));
      Sort(*f.Devices);
    }
    if (!f.Versioning.Params) f.Versioning.Params.emplace();
  }

  for (auto& d : *cfg.Devices) {
    // Only a lone empty address counts as unset; next to another address it stays. This runs
    // before the scheme filter below, so a device whose addresses are all filtered out ends with
    // an empty list, not with the dynamic address.
    if (!d.Addresses || d.Addresses->empty() ||
        (d.Addresses->size() == 1 && (*d.Addresses)[0].empty())) {
      d.Addresses = std::vector<std::string>{std::string(kDynamicAddress)};
    }
    if (!d.AllowedNetworks || d.AllowedNetworks->empty()) d.AllowedNetworks.emplace();
  }

  if (cfg.Options.ReconnectIntervalS < kMinReconnectIntervalS) {
    cfg.Options.ReconnectIntervalS = kMinReconnectIntervalS;
  }
  // A key that is already set is kept, so clients using it go on working.
  if (cfg.GUI.APIKey.empty()) cfg.GUI.APIKey = rand::String(kAPIKeyLength);

  std::erase_if(*cfg.IgnoredDevices,
                [&](const protocol::DeviceID& id) { return existing.contains(id); });

  cfg.Options.ListenAddresses =
      filterURLSchemePrefix(std::move(*cfg.Options.ListenAddresses), kRemovedSchemePrefix);
  for (auto& d : *cfg.Devices) {
    d.Addresses = filterURLSchemePrefix(std::move(*d.Addresses), kRemovedSchemePrefix);
  }
  return {};
}

// Clamps and fills one folder's settings; running it again on the result gives the same settings.
// The secret rules come last because they override what is set here, such as the watcher switch.
void prepare(FolderConfiguration& f) {
  if (!f.Path.empty()) f.cachedFilesystem = fs::NewFilesystem(f.FilesystemType, f.Path);
  f.RescanIntervalS = std::clamp(f.RescanIntervalS, 0, kMaxRescanIntervalS);
  // A delay of zero or less switches the watcher off and is replaced by the default, so later code
  // sees a positive delay.
  if (f.FSWatcherDelayS <= 0) {
    f.FSWatcherEnabled = false;
    f.FSWatcherDelayS = kDefaultFSWatcherDelayS;
  }
  if (!f.Versioning.Params) f.Versioning.Params.emplace();
  // Zero counts as unset, so a stored 0 does not survive.
  if (f.WeakHashThresholdPct == 0) f.WeakHashThresholdPct = kDefaultWeakHashThresholdPct;
  if (f.MarkerName.empty()) f.MarkerName = std::string(kDefaultMarker);
  twprepare(f);
}

// An ID that parses as a secret forces settings on its folder; any other ID leaves the folder
// untouched.
void twprepare(FolderConfiguration& f) {
  auto parsed = foldersecret::FromString(f.ID);
  if (!parsed) {
    l().Debugf("ignore twprepare() [{}]", f.ID);
    return;
  }
  const foldersecret::SecretKey& key = *parsed;
  const std::string hash = key->Hash();
  if (key->Type() == foldersecret::kReadWrite) {
    // A read-write key permits both sending types, so send-only is kept and anything else, such as
    // receive-only, becomes send-receive.
    if (f.Type != FolderType::kSendReceive && f.Type != FolderType::kSendOnly) {
      f.Type = FolderType::kSendReceive;
    }
    if (f.ReadWriteSecret.empty()) f.ReadWriteSecret = f.ID;
    l().Debugf("twprepare() folder {}: sendreceive", hash);
  } else {
    f.Type = FolderType::kReceiveOnly;
    l().Debugf("twprepare() folder {}: receiveonly", hash);
  }
  // Derived only when missing. A failure is logged and the folder carries on without the read-only
  // secret.
  if (f.ReadOnlySecret.empty()) {
    if (auto rs = key->ReadSecret()) {
      f.ReadOnlySecret = *rs;
    } else {
      l().Infoln("folder generate read secrect error", rs.error());
    }
  }
  // Caps the delay: 60 becomes 10 and 5 stays. The next line turns the watcher on even where
  // prepare has just turned it off.
  if (f.FSWatcherDelayS > kDefaultFSWatcherDelayS) f.FSWatcherDelayS = kDefaultFSWatcherDelayS;
  f.FSWatcherEnabled = true;
  f.UseLargeBlocks = key->Version() == '3';
}

std::vector<FolderDeviceConfiguration> ensureDevicePresent(
    std::vector<FolderDeviceConfiguration> devices, const protocol::DeviceID& id) {
  bool present = std::any_of(devices.begin(), devices.end(),
                             [&](const FolderDeviceConfiguration& d) { return d.DeviceID == id; });
  if (!present) devices.push_back({id, {}});
  return devices;
}

std::vector<FolderDeviceConfiguration> ensureExistingDevices(
    std::vector<FolderDeviceConfiguration> devices, const std::set<protocol::DeviceID>& existing) {
  return filterMovingLast(std::move(devices), [&](const FolderDeviceConfiguration& d) {
    return !existing.contains(d.DeviceID);
  });
}

std::vector<FolderDeviceConfiguration> ensureNoDuplicateFolderDevices(
    std::vector<FolderDeviceConfiguration> devices) {
  std::set<protocol::DeviceID> seen;
  return filterMovingLast(std::move(devices), [&](const FolderDeviceConfiguration& d) {
    return !seen.insert(d.DeviceID).second;
  });
}

// Keeps the first entry the scan meets, which need not be the first in the list: in [a1, a2, b1,
// b2], dropping a2 brings b2 forward, so b1 is the one that goes.
std::vector<DeviceConfiguration> ensureNoDuplicateDevices(
    std::vector<DeviceConfiguration> devices) {
  std::set<protocol::DeviceID> seen;
  return filterMovingLast(std::move(devices), [&](const DeviceConfiguration& d) {
    return !seen.insert(d.DeviceID).second;
  });
}

std::vector<std::string> filterURLSchemePrefix(std::vector<std::string> addrs,
                                               std::string_view prefix) {
  std::erase_if(addrs, [&](const std::string& a) {
    auto u = util::ParseURL(a);
    return u && u->Scheme.starts_with(prefix);
  });
  return addrs;
}

}  // namespace tw::config
