// The Wrapper is the one live holder of the configuration document in a
// running process. Start-up makes it (Load, or Wrap of a default document)
// and lends it to every component that reads the configuration. Every change
// goes through one protocol: the new document is cleaned, verified by each
// subscribed Committer in turn under the wrapper's lock, swapped in, and then
// committed by every committer on its own copies, outside the lock. Borrows
// the event bus and the clock, which must outlive it. Safe from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "events/events.h"
#include "protocol/deviceid.h"
#include "sync/sync.h"

namespace tw::config {

// A subscriber to configuration changes. VerifyConfiguration runs while the
// wrapper's lock is held: it must not call a locking Wrapper operation nor
// wait for a lock that a caller of the wrapper may hold. CommitConfiguration
// runs on a thread of the committer's own, without the lock; the commits of
// successive changes reach one committer one after another, in change order,
// while different committers commit at once. A commit may change the
// configuration again but must not Wait for that change, which queues
// behind the commit itself.
class Committer {
 public:
  virtual ~Committer() = default;
  // Applies the change; false when it needs a program restart to take
  // full effect.
  virtual bool CommitConfiguration(const Configuration& from, const Configuration& to) = 0;
  // The committer's name in log lines.
  virtual std::string String() const = 0;
  // An error rejects the change.
  virtual base::Error VerifyConfiguration(const Configuration& from, const Configuration& to) = 0;
};

// Waits for the commits of one change. A default Waiter (a rejected change,
// or one that changed nothing) returns at once. Copyable; any thread.
class Waiter {
 public:
  Waiter() = default;
  void Wait() const;

 private:
  friend class Wrapper;
  explicit Waiter(std::shared_ptr<sync::WaitGroup> wg) : wg_(std::move(wg)) {}
  std::shared_ptr<sync::WaitGroup> wg_;
};

// What a change gives: its waiter and, when it was rejected, the cause (a
// cleaning error or the first rejecting committer's error, unchanged).
struct ChangeResult {
  Waiter waiter;
  base::Error err;
};

using DeviceMap = std::unordered_map<protocol::DeviceID, DeviceConfiguration>;
using FolderMap = std::unordered_map<std::string, FolderConfiguration>;

class serialExecutor;

class Wrapper {
 public:
  // Binds the document to the path: no cleaning, no file access.
  Wrapper(std::string path, Configuration cfg, events::Logger& bus = events::Default(),
          base::Clock& clock = base::RealClock());
  // Waits for every commit still running.
  ~Wrapper();
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;

  // Reading. Each answer reflects the current document.
  // A deep copy of the whole document.
  Configuration RawCopy() const;
  // The device and folder maps, built once per document and shared by every
  // reader until the next accepted change: treat them as read-only.
  std::shared_ptr<const DeviceMap> Devices() const;
  std::shared_ptr<const FolderMap> Folders() const;
  // Each folder, in document order.
  std::vector<FolderConfiguration> FolderList() const;
  // The first device or folder (ID compared byte for byte) and true, or an
  // all-zero record and false.
  std::pair<DeviceConfiguration, bool> Device(const protocol::DeviceID& id) const;
  std::pair<FolderConfiguration, bool> Folder(std::string_view id) const;
  OptionsConfiguration Options() const;
  GUIConfiguration GUI() const;
  bool IgnoredDevice(const protocol::DeviceID& id) const;
  bool IgnoredFolder(std::string_view id) const;
  // The own device's name; empty when it is not in the device list.
  std::string MyName() const;
  // The listen addresses and discovery servers with their keywords
  // ("default", "relay"; "default", "default-v4", "default-v6") expanded,
  // trimmed, unique and sorted.
  std::vector<std::string> ListenAddresses() const;
  std::vector<std::string> GlobalDiscoveryServers() const;
  const std::string& ConfigPath() const { return path_; }
  // True once any commit has answered false; never cleared.
  bool RequiresRestart() const { return requiresRestart_.load() != 0; }

  // Changing. Each change is cleaned, verified and committed as above.
  ChangeResult Replace(Configuration cfg);
  // Each device replaces the first one of its ID, or is appended.
  ChangeResult SetDevices(const std::vector<DeviceConfiguration>& devices);
  ChangeResult SetDevice(const DeviceConfiguration& device);
  // Removes the first device of the ID (cleaning drops it from the
  // folders); an unknown ID changes nothing and asks no committer.
  ChangeResult RemoveDevice(const protocol::DeviceID& id);
  // Replaces the folder of the same ID (byte for byte), or appends it.
  ChangeResult SetFolder(const FolderConfiguration& folder);
  ChangeResult SetOptions(const OptionsConfiguration& options);
  ChangeResult SetGUI(const GUIConfiguration& gui);
  // Removes every device whose ID is a key of the map (or is in the list)
  // in one change; nothing to remove changes nothing and asks no committer.
  ChangeResult RemoveDeviceMapped(const DeviceMap& devices);
  ChangeResult RemoveDeviceList(const std::vector<DeviceConfiguration>& devices);
  // The devices by ID, a map of the caller's own.
  DeviceMap DevicesCopy() const;

  // Appends a committer; the next change reaches it.
  void Subscribe(std::shared_ptr<Committer> c);
  // Removes the first subscription of c; commits already started may still
  // reach it.
  void Unsubscribe(const std::shared_ptr<Committer>& c);
  // The subscribed committers, in the order they verify each change.
  std::vector<std::shared_ptr<Committer>> Subscribers() const;

  // Writes the document through an atomic writer: the XML form when the
  // path ends in ".xml" (exactly), else MessagePack. On success posts
  // "ConfigSaved"; on any failure returns it, leaves the stored file as it
  // was and posts nothing.
  base::Error Save() const;
  // MinHomeDiskFree against the volume of the configuration directory.
  base::Error CheckHomeFreeSpace() const;
  // Copies the configuration file beside itself as
  // "<path>.v<OriginalVersion>.<YYYYMMDDhhmmss>" (local time) with mode
  // 0600; a failed write leaves no partial copy.
  base::Error ArchiveConfig() const;

 private:
  struct subscription {
    std::shared_ptr<Committer> committer;
    std::shared_ptr<serialExecutor> exec;
  };

  std::shared_ptr<const Configuration> current() const;
  // The change protocol once the new document is built; mu_ must be held.
  ChangeResult replaceLocked(Configuration next);
  void notifyListeners(std::shared_ptr<const Configuration> from,
                       std::shared_ptr<const Configuration> to);
  ChangeResult removeDevicesLocked(const DeviceMap& devices);
  // Drops the executors of unsubscribed committers once they are idle.
  void pruneRetiredLocked();

  // Set at construction.
  const std::string path_;
  events::Logger& bus_;
  base::Clock& clock_;

  mutable sync::Mutex mu_;
  // Held by Save from reading the document until it is on disk, so a save
  // never puts an older document over a newer one.
  mutable std::mutex saveMu_;
  // Guarded by mu_. The document is replaced whole by every accepted change
  // and never edited, so readers may keep a pointer to it past the lock.
  std::shared_ptr<const Configuration> cfg_;
  mutable std::shared_ptr<const DeviceMap> deviceMap_;
  mutable std::shared_ptr<const FolderMap> folderMap_;
  std::vector<subscription> subs_;
  // Executors of unsubscribed committers that still had commits to run.
  std::vector<subscription> retired_;

  // Written by commit threads, read without the lock.
  std::atomic<uint32_t> requiresRestart_{0};
};

// The listen addresses of a document's options with "default" and "relay"
// expanded, trimmed, unique and sorted (what Wrapper::ListenAddresses gives
// for the current document).
std::vector<std::string> ListenAddresses(const OptionsConfiguration& options);

// A wrapper binding cfg to path, without cleaning, preparing or saving.
std::unique_ptr<Wrapper> Wrap(std::string path, Configuration cfg,
                              events::Logger& bus = events::Default(),
                              base::Clock& clock = base::RealClock());

// Reads the file at path for the own device (XML when the path ends in
// ".xml", else MessagePack), cleans it once more and wraps it. Bytes after
// the MessagePack document are ignored with a warning that names the file.
// Creates, archives and saves nothing.
base::Result<std::unique_ptr<Wrapper>> Load(const std::string& path, const protocol::DeviceID& myID,
                                            events::Logger& bus = events::Default(),
                                            base::Clock& clock = base::RealClock());

}  // namespace tw::config
