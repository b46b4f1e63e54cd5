// Internals of the configuration, shared by its sources and its tests:
// preparing and cleaning a document, the device-list rules, the version
// migrations and the free-space check. Everything works on values owned by
// the caller and takes no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "fs/filesystem.h"
#include "protocol/deviceid.h"

namespace tw::config {

// Tests only: runs in Wrapper::Save after the document to write was read.
extern std::function<void()> testHookSaveRead;

// Bounds and fixed values of preparation.
inline constexpr int kMaxRescanIntervalS = 365 * 24 * 60 * 60;
// The default watcher delay, also the largest delay of a secret folder.
inline constexpr int kDefaultFSWatcherDelayS = 10;
inline constexpr int kDefaultWeakHashThresholdPct = 25;
inline constexpr int kMinReconnectIntervalS = 5;
inline constexpr size_t kAPIKeyLength = 32;
// The address of a device found through discovery.
inline constexpr std::string_view kDynamicAddress = "dynamic";
// Listen addresses of a transport that no longer exists.
inline constexpr std::string_view kRemovedSchemePrefix = "kcp";

// Binds the document to the own device (adding it to the devices when
// missing, named after the host) and cleans it; the own device then shares
// every folder. Returns the cleaning error.
base::Error prepare(Configuration& cfg, const protocol::DeviceID& myID);
// The normalisation every document passes: folders prepared and checked
// (an empty or repeated ID, or a versioning type without a versioner,
// fails), absent lists filled, migrations run, duplicate and dangling
// device references dropped, lists sorted, lower bounds applied, an API key
// made, removed transports dropped. On error the document is half-cleaned
// and must be discarded.
base::Error clean(Configuration& cfg);
// Per-folder normalisation: filesystem, bounds, defaults, then twprepare.
void prepare(FolderConfiguration& f);
// The rules of a secret folder; a plain folder is left alone.
void twprepare(FolderConfiguration& f);

// Device-list rules: each works on the list it is given and returns what is
// to be stored back. The three filters scan from the front and move the
// last entry into every hole, so of several entries of one ID the first
// the scan meets survives; callers sort afterwards.
std::vector<FolderDeviceConfiguration> ensureDevicePresent(
    std::vector<FolderDeviceConfiguration> devices, const protocol::DeviceID& id);
std::vector<FolderDeviceConfiguration> ensureExistingDevices(
    std::vector<FolderDeviceConfiguration> devices, const std::set<protocol::DeviceID>& existing);
std::vector<FolderDeviceConfiguration> ensureNoDuplicateFolderDevices(
    std::vector<FolderDeviceConfiguration> devices);
std::vector<DeviceConfiguration> ensureNoDuplicateDevices(std::vector<DeviceConfiguration> devices);
// The addresses without those that parse as URLs whose scheme begins with
// prefix (case-sensitive); the rest keep their order.
std::vector<std::string> filterURLSchemePrefix(std::vector<std::string> addrs,
                                               std::string_view prefix);

// Brings an older document forward to CurrentVersion one step at a time;
// newer documents are left alone. Two steps touch the folders on disk.
void migrate(Configuration& cfg);
void convertV10V11(Configuration& cfg);
void convertV11V12(Configuration& cfg);
void convertV13V14(Configuration& cfg);
void convertV14V15(Configuration& cfg);
void convertV17V18(Configuration& cfg);
void convertV19V20(Configuration& cfg);
void convertV20V21(Configuration& cfg);
void convertV21V22(Configuration& cfg);
void convertV22V23(Configuration& cfg);
void convertV23V24(Configuration& cfg);
void convertV24V25(Configuration& cfg);
void convertV26V27(Configuration& cfg);
// Removes every symlink below dir (skipping the rest of the directory that
// held one). Errors end the walk and are not reported.
void cleanSymlinks(fs::Filesystem& fsys, std::string_view dir);

// No error when the free space of the filesystem's root is at least the
// required size, when the requirement is 0 or less, or when the usage
// cannot be read; otherwise "insufficient space in <type> <uri>: ...".
base::Error checkFreeSpace(const Size& req, fs::Filesystem& fsys);

}  // namespace tw::config
