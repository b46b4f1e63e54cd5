/*
 * Keeps the current configuration as an immutable document behind a shared pointer, swaps in
 * changed documents and moves them to and from disk. Readers such as Device take the pointer under
 * mu_ and then search the document unlocked, while setters such as SetFolder hold mu_ as they copy
 * the document, edit the copy and pass it to replaceLocked. That step cleans and verifies the
 * copy, swaps the pointer, drops the cached maps and queues one commit per subscription on a
 * serialExecutor. Commits run without mu_, so they can call back into the wrapper. Save and Load
 * pick the XML or MessagePack form from the path alone.
 */
#include "config/wrapper.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/debug.h"
#include "config/internal.h"
#include "config/storedforms_internal.h"
#include "fs/filesystem.h"
#include "osutil/atomic.h"
#include "util/utils.h"

namespace tw::config {

// When set, Save calls this after it has taken its document and before it encodes it, with saveMu_
// held and mu_ free. A hook can therefore change the configuration at that point, but calling Save
// from it would lock saveMu_ twice.
std::function<void()> testHookSaveRead;

// Runs one committer's commits one after another, in submission order, on a
// thread that exists only while there is work. Submit is called under the
// wrapper's lock and never blocks on a commit.
class serialExecutor {
 public:
  serialExecutor() = default;
  // Runs what is queued, then joins the thread.
  ~serialExecutor() = default;
  // The drain thread captures this, so the object has to stay at one address for as long as the
  // thread runs.
  serialExecutor(const serialExecutor&) = delete;
  serialExecutor& operator=(const serialExecutor&) = delete;

  void Submit(std::function<void()> job) {
    sync::LockGuard g(mu_);
    jobs_.push_back(std::move(job));
    // The running drain thread will pick up the job just pushed. A job that submits to its own
    // executor also leaves here, because busy_ is still true while it runs, so the thread never
    // reaches the join below on itself.
    if (busy_) return;
    busy_ = true;
    // A previous drain thread set busy_ false and only returns after that,
    // so this join is short.
    if (thread_.joinable()) thread_.join();
    thread_ = std::jthread([this] { drain(); });
  }

  bool Idle() {
    sync::LockGuard g(mu_);
    return !busy_;
  }

 private:
  // Takes one job at a time from the front until the queue is empty. The emptiness test and the
  // clearing of busy_ share one hold of mu_: a Submit comes either before it, and its job is found
  // here, or after it, and starts a new thread. With two separate holds a job could be queued in
  // between and left without a thread.
  void drain() {
    while (true) {
      std::function<void()> job;
      {
        sync::LockGuard g(mu_);
        if (jobs_.empty()) {
          busy_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Run with mu_ released, so other threads can queue more work meanwhile. The job object dies
      // at the end of this pass, which frees the documents and the committer it captured before
      // the executor can report itself idle.
      job();
    }
  }

  sync::Mutex mu_;
  // Guarded by mu_.
  std::deque<std::function<void()>> jobs_;
  // True from the Submit that starts a thread until drain finds the queue empty, so it covers
  // queued jobs as well as the one being run.
  bool busy_ = false;
  // Declared last: destroyed (joined) first, while the queue still exists.
  std::jthread thread_;
};

namespace {

// The 4 exact bytes that choose the XML form; ".XML" does not.
bool isXMLPath(std::string_view path) { return path.ends_with(".xml"); }

// Replaces the entries for which keyword returns a list by that list and keeps the others, for
// which it returns null. Keywords are matched against the entry as it stands, since UniqueStrings
// only sees the finished list. An address given both directly and through a keyword comes out
// once. An absent list gives an empty result.
template <typename T>
std::vector<std::string> expand(const util::List<std::string>& entries, T keyword) {
  std::vector<std::string> out;
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (const std::vector<std::string>* list = keyword(e)) {
      out.insert(out.end(), list->begin(), list->end());
    } else {
      out.push_back(e);
    }
  }
  return util::UniqueStrings(out);
}

// The directory holding path ("." when none).
std::string dirOf(std::string_view path) {
  // "/a/b/config.xml" gives "/a/b" and "config.xml" gives ".". In "/config.xml" the slash is at
  // index 0, where cutting before it would leave an empty text, so the root is returned as "/".
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return std::string(path.substr(0, i));
}

// Writes all of data to fd.
base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take fewer bytes than offered: if it accepts 4 of 10, the view is moved on by 4
    // and the next pass offers the remaining 6. A call interrupted by a signal before it wrote
    // anything is repeated with the same view.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The source's bytes into target, created with mode 0600 or truncated; a
// failed write removes the target so that no partial copy stays.
base::Error copyFile(const std::string& src, const std::string& dst) {
  // The source is read whole before the target is opened, so an unreadable source neither creates
  // nor truncates the target.
  auto data = util::ReadFile(src);
  if (!data) return data.error();
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::SysError("open " + dst, errno);
  base::Error err = writeAll(fd, *data, dst);
  // The descriptor is closed on failure too, but an earlier write error is kept as the more useful
  // cause. A close that fails counts as a failed copy, because delayed write errors can surface
  // there.
  if (::close(fd) != 0 && !err) err = base::SysError("close " + dst, errno);
  if (err) ::unlink(dst.c_str());
  return err;
}

// The scan of device removal: a device to drop is replaced by the last one.
bool removeDevices(std::vector<DeviceConfiguration>& devices, const DeviceMap& drop) {
  size_t i = 0;
  size_t j = devices.size();
  bool removed = false;
  while (i < j) {
    if (drop.contains(devices[i].DeviceID)) {
      // i stays where it is, since the device moved in has not been checked yet. With [A, B, C, D]
      // and B and D to drop, D lands on index 1, is dropped in turn and replaced by C, and [A, C]
      // remains. The order is not kept: dropping A from [A, B, C] gives [C, B].
      devices[i] = std::move(devices[j - 1]);
      j--;
      removed = true;
    } else {
      i++;
    }
  }
  devices.resize(j);
  return removed;
}

// If two devices share an ID, the later one stays in the map.
DeviceMap mapDevices(const std::vector<DeviceConfiguration>& devices) {
  DeviceMap m;
  for (const auto& d : devices) m.insert_or_assign(d.DeviceID, d);
  return m;
}

}  // namespace

void Waiter::Wait() const {
  if (wg_) wg_->Wait();
}

Wrapper::Wrapper(std::string path, Configuration cfg, events::Logger& bus, base::Clock& clock)
    : path_(std::move(path)),
      bus_(bus),
      clock_(clock),
      cfg_(std::make_shared<const Configuration>(std::move(cfg))) {}

Wrapper::~Wrapper() {
  std::vector<subscription> subs;
  {
    // Both lists are emptied under the lock, so a change made by a commit that is still running
    // finds no subscriptions and queues nothing more. Destroying the local list then runs the
    // queued commits to the end while the wrapper's members still exist.
    sync::LockGuard g(mu_);
    subs = std::move(subs_);
    subs.insert(subs.end(), std::make_move_iterator(retired_.begin()),
                std::make_move_iterator(retired_.end()));
    subs_.clear();
    retired_.clear();
  }
  // Commits may still call the wrapper, so the executors are joined
  // without the lock.
  subs.clear();
}

// Copying the pointer is the only step that needs mu_. A caller that reads several parts should
// keep one result, as a second call may return a newer document. Code that already holds mu_ uses
// cfg_ directly.
std::shared_ptr<const Configuration> Wrapper::current() const {
  sync::LockGuard g(mu_);
  return cfg_;
}

Configuration Wrapper::RawCopy() const { return current()->Copy(); }

std::shared_ptr<const DeviceMap> Wrapper::Devices() const {
  sync::LockGuard g(mu_);
  // A null pointer means that no map was built since the last accepted change. Building it under
  // mu_ keeps it matched to cfg_. Readers that still hold an earlier map keep it alive and
  // unchanged.
  if (!deviceMap_) deviceMap_ = std::make_shared<const DeviceMap>(cfg_->DeviceMap());
  return deviceMap_;
}

std::shared_ptr<const FolderMap> Wrapper::Folders() const {
  sync::LockGuard g(mu_);
  // Built on first use and dropped by replaceLocked, like the device map. A later folder with the
  // same ID overwrites an earlier one here, whereas Folder returns the first.
  if (!folderMap_) {
    auto m = std::make_shared<FolderMap>();
    if (cfg_->Folders) {
      for (const auto& f : *cfg_->Folders) m->insert_or_assign(f.ID, f);
    }
    folderMap_ = std::move(m);
  }
  return folderMap_;
}

std::vector<FolderConfiguration> Wrapper::FolderList() const {
  auto cfg = current();
  return cfg->Folders ? *cfg->Folders : std::vector<FolderConfiguration>{};
}

std::pair<DeviceConfiguration, bool> Wrapper::Device(const protocol::DeviceID& id) const {
  auto cfg = current();
  if (cfg->Devices) {
    for (const auto& d : *cfg->Devices) {
      if (d.DeviceID == id) return {d, true};
    }
  }
  return {DeviceConfiguration{}, false};
}

std::pair<FolderConfiguration, bool> Wrapper::Folder(std::string_view id) const {
  auto cfg = current();
  if (cfg->Folders) {
    for (const auto& f : *cfg->Folders) {
      if (f.ID == id) return {f, true};
    }
  }
  return {FolderConfiguration{}, false};
}

OptionsConfiguration Wrapper::Options() const { return current()->Options; }

GUIConfiguration Wrapper::GUI() const { return current()->GUI; }

bool Wrapper::IgnoredDevice(const protocol::DeviceID& id) const {
  auto cfg = current();
  return cfg->IgnoredDevices && std::find(cfg->IgnoredDevices->begin(), cfg->IgnoredDevices->end(),
                                          id) != cfg->IgnoredDevices->end();
}

bool Wrapper::IgnoredFolder(std::string_view id) const {
  auto cfg = current();
  return cfg->IgnoredFolders && std::find(cfg->IgnoredFolders->begin(), cfg->IgnoredFolders->end(),
                                          id) != cfg->IgnoredFolders->end();
}

std::string Wrapper::MyName() const {
  protocol::DeviceID myID = current()->MyID;
  return Device(myID).first.Name;
}

std::vector<std::string> Wrapper::ListenAddresses() const {
  return config::ListenAddresses(current()->Options);
}

std::vector<std::string> ListenAddresses(const OptionsConfiguration& options) {
  // Static because expand receives a pointer to the list, which has to outlive the lambda call
  // that returns it.
  static const std::vector<std::string> kRelay{std::string(kDefaultRelayPool)};
  return expand(options.ListenAddresses,
                [](const std::string& e) -> const std::vector<std::string>* {
                  if (e == "relay") return &kRelay;
                  if (e == "default") return &DefaultListenAddresses();
                  return nullptr;
                });
}

std::vector<std::string> Wrapper::GlobalDiscoveryServers() const {
  auto cfg = current();
  return expand(cfg->Options.GlobalAnnServers,
                [](const std::string& e) -> const std::vector<std::string>* {
                  if (e == "default") return &DefaultDiscoveryServers();
                  if (e == "default-v4") return &DefaultDiscoveryServersV4();
                  if (e == "default-v6") return &DefaultDiscoveryServersV6();
                  return nullptr;
                });
}

// The change protocol.

ChangeResult Wrapper::replaceLocked(Configuration next) {
  // Finished executors of unsubscribed committers are otherwise only dropped by Subscribe and
  // Unsubscribe, so changes clear them out too.
  pruneRetiredLocked();
  // The current document is never edited, so it serves as "from" as it is;
  // every committer still gets copies of its own.
  std::shared_ptr<const Configuration> from = cfg_;
  // Cleaning edits next in place and comes first, so committers verify the document that will be
  // stored. The returns up to the swap leave cfg_, the cached maps and the queues as they were.
  if (auto err = clean(next)) return {Waiter(), err};
  for (const auto& s : subs_) {
    const std::string name = s.committer->String();
    l().Debugln(name, "verifying configuration");
    if (auto err = s.committer->VerifyConfiguration(*from, next)) {
      l().Debugln(name, "rejected config:", err.Text());
      return {Waiter(), err};
    }
  }
  // The swap comes before the commits are queued, so a commit that reads the wrapper finds this
  // document or a later one. The cached maps describe the old document and are dropped under the
  // same lock.
  cfg_ = std::make_shared<const Configuration>(std::move(next));
  deviceMap_.reset();
  folderMap_.reset();
  auto wg = std::make_shared<sync::WaitGroup>();
  // The full count is added before the first Submit, because an early commit could otherwise bring
  // the count to zero and release a waiter while others are still to be queued. A committer
  // subscribed twice counts twice.
  wg->Add(static_cast<int>(subs_.size()));
  for (const auto& s : subs_) {
    // Queued while mu_ is held, which gives successive changes the same order in each executor as
    // in cfg_. The captured pointers keep both documents and the committer alive even if further
    // changes or an Unsubscribe come before the job runs.
    s.exec->Submit([this, committer = s.committer, wg, from, to = cfg_] {
      Configuration fromCopy = from->Copy();
      Configuration toCopy = to->Copy();
      const std::string name = committer->String();
      l().Debugln(name, "committing configuration");
      if (!committer->CommitConfiguration(fromCopy, toCopy)) {
        l().Debugln(name, "requires restart");
        requiresRestart_.store(1);
      }
      // Comes after the restart flag is stored, so a caller whose Wait has returned sees this
      // commit's answer in RequiresRestart.
      wg->Done();
    });
  }
  return {Waiter(std::move(wg)), {}};
}

ChangeResult Wrapper::Replace(Configuration cfg) {
  sync::LockGuard g(mu_);
  return replaceLocked(std::move(cfg));
}

ChangeResult Wrapper::SetDevices(const std::vector<DeviceConfiguration>& devices) {
  // Held from the copy to the swap, so two concurrent setters cannot start from the same document
  // and lose one of the edits. The whole list becomes one change, verified and committed once. If
  // an ID occurs twice in the list, the second entry finds the first and replaces it.
  sync::LockGuard g(mu_);
  Configuration next = cfg_->Copy();
  for (const auto& d : devices) {
    auto it = std::find_if(next.Devices->begin(), next.Devices->end(),
                           [&](const DeviceConfiguration& e) { return e.DeviceID == d.DeviceID; });
    if (it != next.Devices->end()) {
      *it = d.Copy();
    } else {
      next.Devices->push_back(d.Copy());
    }
  }
  return replaceLocked(std::move(next));
}

ChangeResult Wrapper::SetDevice(const DeviceConfiguration& device) { return SetDevices({device}); }

ChangeResult Wrapper::RemoveDevice(const protocol::DeviceID& id) {
  sync::LockGuard g(mu_);
  Configuration next = cfg_->Copy();
  auto it = std::find_if(next.Devices->begin(), next.Devices->end(),
                         [&](const DeviceConfiguration& d) { return d.DeviceID == id; });
  if (it == next.Devices->end()) return {};
  // Erasing keeps the order of the remaining devices, unlike the removal by map or list.
  next.Devices->erase(it);
  return replaceLocked(std::move(next));
}

ChangeResult Wrapper::SetFolder(const FolderConfiguration& folder) {
  sync::LockGuard g(mu_);
  Configuration next = cfg_->Copy();
  auto it = std::find_if(next.Folders->begin(), next.Folders->end(),
                         [&](const FolderConfiguration& f) { return f.ID == folder.ID; });
  if (it != next.Folders->end()) {
    *it = folder.Copy();
  } else {
    next.Folders->push_back(folder.Copy());
  }
  return replaceLocked(std::move(next));
}

ChangeResult Wrapper::SetOptions(const OptionsConfiguration& options) {
  sync::LockGuard g(mu_);
  Configuration next = cfg_->Copy();
  next.Options = options.Copy();
  return replaceLocked(std::move(next));
}

ChangeResult Wrapper::SetGUI(const GUIConfiguration& gui) {
  sync::LockGuard g(mu_);
  Configuration next = cfg_->Copy();
  next.GUI = gui;
  return replaceLocked(std::move(next));
}

// Works on a copy that is discarded when no device matched. The caller must hold mu_, as this
// reads cfg_ and goes on to replaceLocked.
ChangeResult Wrapper::removeDevicesLocked(const DeviceMap& devices) {
  Configuration next = cfg_->Copy();
  if (!removeDevices(*next.Devices, devices)) return {};
  return replaceLocked(std::move(next));
}

ChangeResult Wrapper::RemoveDeviceMapped(const DeviceMap& devices) {
  sync::LockGuard g(mu_);
  return removeDevicesLocked(devices);
}

ChangeResult Wrapper::RemoveDeviceList(const std::vector<DeviceConfiguration>& devices) {
  sync::LockGuard g(mu_);
  return removeDevicesLocked(mapDevices(devices));
}

DeviceMap Wrapper::DevicesCopy() const {
  auto cfg = current();
  return cfg->Devices ? mapDevices(*cfg->Devices) : DeviceMap{};
}

std::vector<std::shared_ptr<Committer>> Wrapper::Subscribers() const {
  sync::LockGuard g(mu_);
  std::vector<std::shared_ptr<Committer>> out;
  for (const auto& s : subs_) out.push_back(s.committer);
  return out;
}

void Wrapper::Subscribe(std::shared_ptr<Committer> c) {
  sync::LockGuard g(mu_);
  pruneRetiredLocked();
  // One executor per committer, also when it subscribes twice or comes back
  // while its earlier commits still run, so its commits stay in order.
  auto same = [&](const subscription& s) { return s.committer == c; };
  std::shared_ptr<serialExecutor> exec;
  if (auto it = std::find_if(subs_.begin(), subs_.end(), same); it != subs_.end()) {
    exec = it->exec;
  } else if (auto it = std::find_if(retired_.begin(), retired_.end(), same); it != retired_.end()) {
    exec = it->exec;
  } else {
    exec = std::make_shared<serialExecutor>();
  }
  // If the executor came from retired_, its entry there stays until a later prune. Dropping that
  // entry only releases one reference, since this subscription now shares the executor.
  subs_.push_back({std::move(c), std::move(exec)});
}

void Wrapper::Unsubscribe(const std::shared_ptr<Committer>& c) {
  sync::LockGuard g(mu_);
  auto it = std::find_if(subs_.begin(), subs_.end(),
                         [&](const subscription& s) { return s.committer == c; });
  if (it == subs_.end()) return;
  // Parked rather than destroyed, because destroying a busy executor joins its thread. With mu_
  // held that would deadlock as soon as the running commit called a locking method of the wrapper.
  retired_.push_back(std::move(*it));
  subs_.erase(it);
  pruneRetiredLocked();
}

void Wrapper::pruneRetiredLocked() {
  // An idle executor's thread has finished its work, so dropping it here
  // only joins a thread that is returning.
  std::erase_if(retired_, [](const subscription& s) { return s.exec->Idle(); });
}

// Saving and archiving.

base::Error Wrapper::Save() const {
  // One consistent document, read under the lock; encoding and writing
  // happen without it, but one save at a time.
  std::lock_guard saving(saveMu_);
  // The pointer is taken once and serves for both the encoding and the event, so the event
  // describes the document that was written even if a change comes in meanwhile.
  auto cfg = current();
  if (testHookSaveRead) testHookSaveRead();
  const bool xml = isXMLPath(path_);
  auto bytes = xml ? EncodeXML(*cfg) : EncodeMsgPack(*cfg);
  if (!bytes) {
    l().Debugln(xml ? "WriteXML:" : "Write Setting:", bytes.error());
    if (!xml) {
      // The encoder broke down: keep a copy of what is stored, in case
      // what is in memory can no longer be written.
      if (auto err = ArchiveConfig()) l().Warnln("archiveAndSaveConfig error:", err);
    }
    // The caller gets the encoding error whether or not the archive copy worked; a failed copy is
    // only logged. The writer has not been created yet, so the stored file is untouched.
    return bytes.error();
  }
  auto w = osutil::CreateAtomic(path_);
  if (!w) {
    l().Debugln("CreateAtomic:", w.error());
    return w.error();
  }
  if (auto err =
          (*w)->Write(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()))) {
    l().Debugln(xml ? "WriteXML:" : "Write Setting:", err);
    return err;
  }
  // Closed explicitly so that its error reaches the caller, and before the event, which must not
  // announce a save that failed at this last step.
  if (auto err = (*w)->Close()) {
    l().Debugln("Close:", err);
    return err;
  }
  bus_.Log(events::kConfigSaved, JSONValue(*cfg));
  return {};
}

base::Error Wrapper::CheckHomeFreeSpace() const {
  const Size req = current()->Options.MinHomeDiskFree;
  // A minimum of zero or less turns the check off, and no filesystem is made.
  if (req.BaseValue() <= 0) return {};
  auto fsys = fs::NewFilesystem(fs::FilesystemTypeBasic, dirOf(path_));
  return checkFreeSpace(req, *fsys);
}

base::Error Wrapper::ArchiveConfig() const {
  const int version = current()->OriginalVersion;
  // The version and the time to the second make up the name, so two archives of one version within
  // the same second share a target and the later overwrites the earlier.
  const std::string target =
      fmt::format("{}.v{}.{}", path_, version, clock_.Now().Local().Format("20060102150405"));
  l().Infoln("Archiving a copy of old config file format at:", target);
  return copyFile(path_, target);
}

std::unique_ptr<Wrapper> Wrap(std::string path, Configuration cfg, events::Logger& bus,
                              base::Clock& clock) {
  return std::make_unique<Wrapper>(std::move(path), std::move(cfg), bus, clock);
}

base::Result<std::unique_ptr<Wrapper>> Load(const std::string& path, const protocol::DeviceID& myID,
                                            events::Logger& bus, base::Clock& clock) {
  auto data = util::ReadFile(path);
  if (!data) return base::Fail(data.error());
  // Only the MessagePack reader receives this, so it stays 0 for XML and the warning below cannot
  // appear there.
  size_t trailing = 0;
  auto cfg = isXMLPath(path) ? DecodeXML(*data, myID) : DecodeMsgPack(*data, myID, &trailing);
  if (!cfg) return base::Fail(cfg.error());
  if (trailing > 0) {
    l().Warnf("Ignored {} bytes of trailing data after the configuration in {}", trailing, path);
  }
  // Cleaning is idempotent on a document the reader prepared; its outcome
  // does not stop the load.
  (void)clean(*cfg);
  return Wrap(path, std::move(*cfg), bus, clock);
}

}  // namespace tw::config
