/*
 * Runs the announce clients of secret folders and turns tracker replies into configuration
 * changes. A reply is fetched and decoded by getTrackerInfo; onTrackerResponse then rebuilds the
 * folder's device list, configures newly reported devices and cleans out devices the service added
 * that no folder lists. Marks in a store tell those devices from the user's. Methods ending in
 * Locked need mut held by the caller. Configuration changes raise needSave, and the Serve loop
 * does the saving. Background tasks are counted under tasksMu so that destruction can wait for
 * them.
 */
#include "tracker/service.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <thread>
#include <unordered_set>

#include "base/platform.h"
#include "base/select.h"
#include "foldersecret/helper.h"
#include "tracker/debug.h"
#include "tracker/tracker.h"

namespace tw::tracker {

namespace {

constexpr base::Duration kSaveInterval = base::Seconds(3);
// Devices the service added are marked under this prefix and their ID.
constexpr std::string_view kAddedPrefix = "trackerAdded/";

// The folder as log lines may name it: a secret folder by its hash.
std::string folderLabel(std::string_view id) {
  // The ID of a secret folder is itself the secret, so it must not reach a log line. An ID that
  // does not parse as one comes back unchanged.
  auto key = foldersecret::FromString(id);
  return key ? (*key)->Hash() : std::string(id);
}

// Control characters of a peer's text as escapes, for a line on a terminal.
std::string escapeControls(std::string_view s) {
  std::string out;
  // Read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative, count as
  // below 0x20 and be escaped. As it is they pass unchanged, while a newline becomes the four
  // characters \x0a.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void stderrLine(std::string_view line) {
  std::time_t t = std::time(nullptr);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", std::localtime(&t));
  // A string_view need not end in a zero byte, so its length goes along as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "%s %.*s\n", when, static_cast<int>(line.size()), line.data());
}

httpclient::Options clientOptions(const tlsutil::Certificate& cert, const ServiceOptions& o) {
  httpclient::Options h;
  h.connectTimeout = o.requestTimeout;
  h.timeout = o.requestTimeout;
  h.maxBodyBytes = kMaxReplyBytes;
  h.clientCertificate = cert;
  h.trustFile = o.trustFile;
  return h;
}

std::string addedKey(const protocol::DeviceID& d) { return std::string(kAddedPrefix) + d.String(); }

}  // namespace

std::string UserAgent(std::string_view version) {
  return fmt::format("tarnwick {} ({} {}-{})", version, base::Toolchain(), "linux", base::Arch());
}

// Members initialise in declaration order, so cert and opts must be declared before clock,
// httpClient and added. Those read the members, not the parameters, which have been moved from by
// then.
Service::Impl::Impl(config::Wrapper& cfg, tlsutil::Certificate cert, const protocol::DeviceID& myID,
                    std::string version, std::vector<std::string> servers, ServiceOptions o)
    : cfg(cfg),
      cert(std::move(cert)),
      myID(myID),
      myVersion(std::move(version)),
      server(std::move(servers)),
      opts(std::move(o)),
      clock(opts.clock ? *opts.clock : base::RealClock()),
      httpClient(clientOptions(this->cert, opts)),
      added(opts.added ? *opts.added : ownAdded) {
  std::tie(life, endLife) = base::WithCancel(base::Background());
}

// Call this before the task's thread starts. If the task counted itself in, the destructor could
// see zero and free Impl before the task had begun.
void Service::Impl::taskStarted() {
  std::lock_guard lk(tasksMu);
  tasks++;
}

void Service::Impl::taskEnded() {
  // Notified under the lock: the waiting destructor may free the condition
  // variable as soon as the lock is free.
  std::lock_guard lk(tasksMu);
  tasks--;
  tasksCv.notify_all();
}

std::shared_ptr<Service> NewService(config::Wrapper& cfg, tlsutil::Certificate cert,
                                    const protocol::DeviceID& myID, std::string version,
                                    std::vector<std::string> servers, ServiceOptions opts) {
  // The constructor is private and NewService is its friend; make_shared could not reach it, hence
  // the plain new.
  return std::shared_ptr<Service>(new Service(std::make_unique<Service::Impl>(
      cfg, std::move(cert), myID, std::move(version), std::move(servers), std::move(opts))));
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() {
  std::map<std::string, std::shared_ptr<trackerClient>> clients;
  {
    // Only the swap needs the lock. The clients are stopped and released after it, and impl_ goes
    // last, when this body is done, so the clients' references to Impl stay valid here.
    std::lock_guard lk(impl_->mut);
    clients.swap(impl_->tc);
  }
  for (auto& [_, c] : clients) c->Stop();
  clients.clear();
}

Service::Impl::~Impl() {
  // Tasks hold a reference to this inside until they count themselves out.
  endLife();
  // There is no time limit: a taskStarted without its taskEnded would block this destructor
  // forever.
  std::unique_lock lk(tasksMu);
  tasksCv.wait(lk, [&] { return tasks == 0; });
}

// --- clients ---

std::shared_ptr<trackerClient> Service::Impl::removeTrackerClientLocked(const std::string& folder) {
  // Stays null when the folder has no client. Otherwise the stopped client is handed to the
  // caller, who may still send a last event through it.
  std::shared_ptr<trackerClient> c;
  if (auto it = tc.find(folder); it != tc.end()) {
    c = std::move(it->second);
    tc.erase(it);
    c->Stop();
  }
  // Dropped even when there was no client. As AddTrackerFolder comes through here too, devices
  // must be marked as kept after the folder is added, not before.
  keepFolderDevice.Drop(folder);
  return c;
}

void Service::Impl::addTrackerFolderLocked(const config::FolderConfiguration& folder) {
  l().Debugln("AddTrackerFolder", folder.Description());
  auto hash = folder.FolderInfoHashByte();
  // Callers must pass a secret folder; any other ends the process here.
  if (!hash) base::Bug("folder is not secret folder " + folder.ID);
  // The assignment would replace an existing client without stopping it, so the caller removes the
  // old one first.
  tc[folder.ID] = trackerClient::New(*this, folder.ID, *hash);
}

void Service::AddTrackerFolder(const config::FolderConfiguration& folder) {
  // Removing and adding under one lock keeps it at one client per folder, even when two threads
  // add the same folder.
  std::lock_guard lk(impl_->mut);
  impl_->removeTrackerClientLocked(folder.ID);
  impl_->addTrackerFolderLocked(folder);
}

void Service::ResumeTrackerFolder(const config::FolderConfiguration& folder) {
  AddTrackerFolder(folder);
}

void Service::RemoveTrackerFolder(const config::FolderConfiguration& folder) {
  std::shared_ptr<trackerClient> c;
  {
    std::lock_guard lk(impl_->mut);
    c = impl_->removeTrackerClientLocked(folder.ID);
    l().Debugln("RemoveTrackerFolderLocked folder", folder.Description());
  }
  if (!c) return;
  auto& s = *impl_;
  // Counted on the calling thread, before the detached thread exists, so the destructor cannot
  // miss it. The final announce runs in the background because it is a network exchange the caller
  // should not wait for.
  s.taskStarted();
  std::thread([&s, c = std::move(c), path = folder.Path]() mutable {
    if (auto r = c->sendEventSync(kEventStopped); !r) {
      // Names the folder by its path, as the ID would give away the secret.
      l().Infof("RemoveTrackerFolderLocked folder {} error: {}", path, r.error());
    }
    // The client refers to Impl, so this reference must go before the task counts itself out;
    // after taskEnded, Impl may already be destroyed.
    c.reset();
    s.taskEnded();
  }).detach();
}

void Service::PauseTrackerFolder(const config::FolderConfiguration& folder) {
  // Unlike RemoveTrackerFolder, this sends no stopped event; the returned client is simply let go.
  std::lock_guard lk(impl_->mut);
  l().Debugln("PauseTrackerFolderLocked", folder.Description());
  impl_->removeTrackerClientLocked(folder.ID);
}

std::vector<std::string> Service::ClientFolders() {
  std::lock_guard lk(impl_->mut);
  std::vector<std::string> out;
  for (const auto& [id, _] : impl_->tc) out.push_back(id);
  return out;
}

bool Service::WaitIdle(base::Duration limit) {
  // Clients still configured hold three tasks each.
  size_t live;
  {
    std::lock_guard lk(impl_->mut);
    live = impl_->tc.size();
  }
  std::unique_lock lk(impl_->tasksMu);
  // With two clients configured, up to six tasks count as idle and a seventh keeps this waiting.
  // The number of clients is taken once, so folders added or removed during the wait are not
  // reflected.
  return impl_->tasksCv.wait_for(lk, std::chrono::nanoseconds(limit.Nanoseconds()),
                                 [&] { return impl_->tasks <= static_cast<int>(3 * live); });
}

// --- kept devices ---

void Service::SetModel(modelview::TrackerModel* model) {
  std::lock_guard lk(impl_->mut);
  impl_->model = model;
}

void Service::KeepFolderDevice(const std::string& folder, const protocol::DeviceID& device) {
  std::lock_guard lk(impl_->mut);
  // This only records the mark. The folder's device list is not touched until onTrackerResponse
  // next merges the kept devices into it.
  impl_->keepFolderDevice.Add(folder, device);
}

void Service::NoKeepFolderDevice(const std::string& folder, const protocol::DeviceID& device) {
  std::lock_guard lk(impl_->mut);
  impl_->keepFolderDevice.Remove(folder, device);
}

void Service::CleanKeepFolder(const std::string& folder) {
  std::lock_guard lk(impl_->mut);
  impl_->keepFolderDevice.Drop(folder);
}

// --- devices ---

void Service::Impl::rememberAdded(const config::DeviceConfiguration& d) {
  // The name marks the device as the service wrote it; a hand edit of the
  // name or the addresses makes it the user's.
  added.PutBytes(addedKey(d.DeviceID), d.Name);
}

void Service::Impl::forgetAdded(const protocol::DeviceID& d) { added.Delete(addedKey(d)); }

bool Service::Impl::stillTrackers(const config::DeviceConfiguration& d) {
  auto name = added.Bytes(addedKey(d.DeviceID));
  // No mark means the user configured the device, so cleaning must leave it.
  if (!name) return false;
  const auto& addrs = d.Addresses;
  if (*name == d.Name && addrs && addrs->size() == 1 && (*addrs)[0] == "dynamic") return true;
  // The mark goes for good on the first mismatch. A device stored as "c" and renamed "my laptop"
  // is the user's from now on, even if it is later renamed back to "c".
  forgetAdded(d.DeviceID);
  return false;
}

bool Service::Impl::addDeviceLocked(const protocol::DeviceID& device, const std::string& name) {
  // An existing device keeps its name and gets no mark; marking it would let a later cleaning
  // remove a device the user had configured.
  if (cfg.Device(device).second) {
    l().Debugln("AddDeviceLocked device alreay exists", device, name);
    return false;
  }
  l().Debugln("AddDeviceLocked", device, name);
  config::DeviceConfiguration d;
  d.DeviceID = device;
  d.Name = name;
  d.Addresses = std::vector<std::string>{"dynamic"};
  d.AllowedNetworks = std::vector<std::string>{};
  // Marked before it is configured, so the device is never in the configuration without its mark.
  rememberAdded(d);
  (void)cfg.SetDevice(d);
  needSave = true;
  return true;
}

// The caller's copy of the folder is written back whole, so it should be freshly read: its other
// fields replace whatever is configured.
base::Error Service::Impl::addFolderDeviceLocked(config::FolderConfiguration folder,
                                                 const protocol::DeviceID& device) {
  if (!cfg.Device(device).second) {
    return base::NewError("device not exists: " + device.String());
  }
  if (!folder.Devices) folder.Devices.emplace();
  folder.Devices->push_back(config::FolderDeviceConfiguration{.DeviceID = device});
  (void)cfg.SetFolder(folder);
  needSave = true;
  return {};
}

bool Service::Impl::removeFolderDeviceLocked(config::FolderConfiguration folder,
                                             const protocol::DeviceID& device) {
  // The own device is never taken out of a folder; the call falls through and returns false.
  if (device != myID) {
    if (!folder.Devices) folder.Devices.emplace();
    auto& list = *folder.Devices;
    auto it = std::ranges::find_if(list, [&](const auto& fd) { return fd.DeviceID == device; });
    if (it != list.end()) {
      list.erase(it);
      (void)cfg.SetFolder(folder);
      cleanAloneDeviceLocked();
      needSave = true;
      return true;
    }
  }
  keepFolderDevice.Remove(folder.ID, device);
  return false;
}

bool Service::AddDevice(const protocol::DeviceID& device, const std::string& name) {
  std::lock_guard lk(impl_->mut);
  return impl_->addDeviceLocked(device, name);
}

base::Error Service::AddFolderDevice(const config::FolderConfiguration& folder,
                                     const protocol::DeviceID& device) {
  std::lock_guard lk(impl_->mut);
  return impl_->addFolderDeviceLocked(folder, device);
}

base::Error Service::SetupFolderDevice(const config::FolderConfiguration& folder,
                                       const protocol::DeviceID& device, const std::string& name) {
  // Both steps share one lock. Between them the new device is listed by no folder, and a cleaning
  // at that moment would remove it.
  std::lock_guard lk(impl_->mut);
  if (!impl_->cfg.Device(device).second) impl_->addDeviceLocked(device, name);
  return impl_->addFolderDeviceLocked(folder, device);
}

bool Service::RemoveFolderDevice(const config::FolderConfiguration& folder,
                                 const protocol::DeviceID& device) {
  std::lock_guard lk(impl_->mut);
  return impl_->removeFolderDeviceLocked(folder, device);
}

// Removes the devices the service added that no folder lists any more.
// Devices the user added, and the own device, stay.
void Service::Impl::cleanAloneDeviceLocked() {
  // Starts from all devices and strikes out those to keep; what is left in this copy is removed
  // from the configuration.
  auto devices = cfg.DevicesCopy();
  // Held for the loop: a commit meanwhile replaces the wrapper's map.
  const auto folders = cfg.Folders();
  for (const auto& [_, f] : *folders) {
    for (const auto& fd : f.Devices.value_or(std::vector<config::FolderDeviceConfiguration>{})) {
      devices.erase(fd.DeviceID);
    }
  }
  devices.erase(myID);
  for (auto it = devices.begin(); it != devices.end();) {
    // Asked last, only for unlisted devices, because the question itself deletes the mark of an
    // edited device.
    if (stillTrackers(it->second)) {
      ++it;
    } else {
      it = devices.erase(it);
    }
  }
  if (devices.empty()) return;
  for (const auto& [id, _] : devices) forgetAdded(id);
  (void)cfg.RemoveDeviceMapped(devices);
  needSave = true;
}

// --- what clients call ---

ClientStatusReport Service::Impl::getFolderAnnounce(const std::string& folder,
                                                    const foldersecret::HashBytes& hash) {
  const auto label = foldersecret::hexUpper(hash);
  l().Debugln("[" + label + "] Stats: Uploaded", "-", "Downloaded", "-", "Left", "-");
  ClientStatusReport r;
  // The event follows the configuration at this moment: stopped when the folder is gone, otherwise
  // paused or started.
  auto [fc, ok] = cfg.Folder(folder);
  if (!ok) {
    r.Event = EventName(kEventStopped);
    l().Infoln("folder " + label + " maybe removed ");
  } else {
    r.Event = EventName(fc.Paused ? kEventPaused : kEventStarted);
  }
  auto [me, haveMe] = cfg.Device(myID);
  r.DeviceName = haveMe ? me.Name : "";
  // The hash and the device ID go in as raw bytes. The length is given because either may contain
  // a zero byte.
  r.InfoHash.assign(reinterpret_cast<const char*>(hash.data()), hash.size());
  r.PeerID.assign(reinterpret_cast<const char*>(myID.Bytes().data()), myID.Bytes().size());
  r.Version = myVersion;
  r.Port = kAnnouncePort;
  // Fixed figures, not measurements of any transfer.
  r.Uploaded = 10;
  r.Downloaded = 20;
  r.Left = 30;
  r.LSize = 0;
  return r;
}

base::Result<TrackerResponse> Service::Impl::getTrackerInfo(const std::string& url,
                                                            const base::Context& ctx) {
  // The prefix test also lets "https" through. Any other URL is a caller's mistake and ends the
  // process.
  if (!url.starts_with("http")) base::Bug("getTrackerInfo " + url);
  httpclient::Request req;
  req.url = url;
  req.headers = {{"User-Agent", UserAgent(myVersion)}};
  req.ctx = ctx;
  auto resp = httpClient.Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->statusCode < 400) return DecodeTrackerResponse(resp->body);
  // Two texts from one body: the returned error keeps the bytes as received, while the line for
  // display has control characters escaped, so a reply cannot move the cursor or forge further
  // lines.
  std::string text = "Bad Request " + resp->body;
  std::string line = "Bad Request " + escapeControls(resp->body);
  if (opts.errorLine) {
    opts.errorLine(line);
  } else {
    stderrLine(line);
  }
  return base::Fail(base::NewError(std::move(text)));
}

// Builds the new list as the own device, the reported peers, then kept devices the reply left out.
// For a folder listing A and B with A kept, a reply of B and C gives own, B, C, A. Were A not
// kept, it would leave the folder.
void Service::Impl::onTrackerResponse(const TrackerResponse& r, const std::string& folder) {
  const auto label = folderLabel(folder);
  l().Debugln("onTrackerResponse", label, "peers", r.Peers.size());
  std::vector<config::Waiter> waits;
  {
    std::lock_guard lk(mut);
    auto [fc, ok] = cfg.Folder(folder);
    if (!ok) {
      l().Debugln("onTrackerResponse folder was removed stop tracker client");
      removeTrackerClientLocked(folder);
      return;
    }
    // Shield overrides the rest of the reply: its peers are ignored and kept devices are not
    // merged in, so the folder is left with the own device alone.
    if (r.Shield) {
      fc.Devices = std::vector{config::FolderDeviceConfiguration{.DeviceID = myID}};
      (void)cfg.SetFolder(fc);
      cleanAloneDeviceLocked();
      needSave = true;
      return;
    }
    auto devices = cfg.Devices();
    std::vector<config::DeviceConfiguration> newDevices;
    std::vector<config::FolderDeviceConfiguration> list = {{.DeviceID = myID}};
    std::set<protocol::DeviceID> previous;
    for (const auto& fd : fc.Devices.value_or(std::vector<config::FolderDeviceConfiguration>{})) {
      previous.insert(fd.DeviceID);
    }
    std::set<protocol::DeviceID> seen;
    bool changed = false;
    for (const auto& p : r.Peers) {
      // A wrong length costs only this peer; the rest of the reply still counts.
      if (p.DeviceID.size() != protocol::DeviceID::kLength) {
        l().Debugln("onTrackerResponse skips a peer id of", p.DeviceID.size(), "bytes for", label);
        continue;
      }
      auto id = protocol::DeviceIDFromBytes(
          {reinterpret_cast<const uint8_t*>(p.DeviceID.data()), p.DeviceID.size()});
      if (id == myID) continue;
      std::string name = p.DeviceName.empty() ? std::string(kUnknownName) : p.DeviceName;
      l().Debugln("Get Device", id, "on", label);
      // The snapshot in devices does not change during the loop, so newDevices is searched too;
      // otherwise an ID reported twice would be configured twice.
      if (!devices->contains(id) &&
          std::ranges::none_of(newDevices, [&](const auto& d) { return d.DeviceID == id; })) {
        l().Debugf("onTrackerResponse newDevice {} {}", name, id);
        config::DeviceConfiguration d;
        d.DeviceID = id;
        d.Name = name;
        newDevices.push_back(std::move(d));
      }
      list.push_back({.DeviceID = id});
      // erase tests and strikes off in one step. A result of 0 means the folder did not list this
      // device before; its keep mark then ends, so it leaves again once it goes unreported.
      if (previous.erase(id) == 0) {
        l().Debugln("onTrackerResponse discover folderDevices for", label, id);
        keepFolderDevice.Remove(folder, id);
        changed = true;
      }
      seen.insert(id);
    }
    for (const auto& id : keepFolderDevice.sortedDevices(folder)) {
      // A kept device that was also reported is in the list already.
      if (seen.contains(id)) continue;
      l().Debugf("keep folder device for {} {}", label, id);
      list.push_back({.DeviceID = id});
      previous.insert(id);
    }
    if (!changed && previous.empty()) return;
    if (!newDevices.empty()) {
      l().Debugln("onTrackerResponse save new devices for", label, newDevices.size());
      // The tracker's own devices: the cleaning gives them "dynamic".
      for (auto& d : newDevices) {
        // stillTrackers accepts exactly this one address; with any other, the first cleaning would
        // take the device for the user's.
        d.Addresses = std::vector<std::string>{"dynamic"};
        rememberAdded(d);
      }
      waits.push_back(cfg.SetDevices(newDevices).waiter);
    }
    // The order matters. Devices are configured before the folder names them, and cleaning comes
    // last because it reads the folders from the configuration: earlier, it would find the new
    // devices unlisted and remove them.
    fc.Devices = std::move(list);
    waits.push_back(cfg.SetFolder(fc).waiter);
    cleanAloneDeviceLocked();
    needSave = true;
  }
  // Committers may call back into the service: wait without its lock.
  for (const auto& w : waits) w.Wait();
}

// --- the save loop ---

void Service::Impl::saveConfig() {
  bool save;
  {
    std::lock_guard lk(mut);
    // The flag is taken and cleared in one locked step, and the saving happens outside the lock. A
    // change made during the save raises the flag again and is written on the next round.
    save = std::exchange(needSave, false);
  }
  if (save) (void)cfg.Save();
}

base::Error Service::Serve(const base::Context& ctx) {
  auto& s = *impl_;
  // A zero duration makes the first check run at once; the interval applies only from the Reset
  // on.
  auto timer = s.clock.NewTimer(base::Duration());
  for (;;) {
    if (base::Select(ctx.OnDone(), timer.C().OnRecv()) == 0) break;
    s.saveConfig();
    timer.Reset(kSaveInterval);
  }
  timer.Stop();
  return {};
}

}  // namespace tw::tracker
