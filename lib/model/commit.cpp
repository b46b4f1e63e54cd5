// Configuration commits: bringing the running folders in line with a new
// configuration, reporting pauses and resumes, and handing fresh cluster
// configurations to the devices whose shared folders changed.
//
// The wrapper runs the model's commits one after another, in change order,
// on a task of the model's own; that is what keeps two commits off one
// folder. A commit therefore must never wait for anything that can wait
// for a later commit: it calls the tracker (which holds its own lock while
// it waits for commits) only through the ordered tracker task, and the
// cluster configurations go out on tasks of their own.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/format.h"
#include "model/debug.h"
#include "model/model.h"
#include "model/taskgroup.h"

namespace tw::model {

namespace {

using folderMap = std::unordered_map<std::string, config::FolderConfiguration>;
// Device → whether it gets a fresh cluster configuration; a device that is
// not listed gets none.
using exchangeTable = std::unordered_map<protocol::DeviceID, bool>;

folderMap mapFolders(const config::Configuration& cfg) {
  folderMap out;
  if (!cfg.Folders) return out;
  out.reserve(cfg.Folders->size());
  for (const auto& f : *cfg.Folders) out.emplace(f.ID, f);
  return out;
}

const std::vector<config::FolderDeviceConfiguration>& deviceList(
    const config::FolderConfiguration& f) {
  static const std::vector<config::FolderDeviceConfiguration> kNone;
  return f.Devices ? *f.Devices : kNone;
}

void folderDevicesMap(exchangeTable& table, const config::FolderConfiguration& f) {
  for (const auto& d : deviceList(f)) table[d.DeviceID] = true;
}

// The entries of the new list whose device the old list lacks, in order.
std::vector<config::FolderDeviceConfiguration> folderDevicesDiff(
    const std::vector<config::FolderDeviceConfiguration>& from,
    const std::vector<config::FolderDeviceConfiguration>& to) {
  std::vector<config::FolderDeviceConfiguration> out;
  for (const auto& d : to) {
    bool known = std::any_of(from.begin(), from.end(),
                             [&](const auto& e) { return e.DeviceID == d.DeviceID; });
    if (!known) out.push_back(d);
  }
  return out;
}

}  // namespace

bool Model::CommitConfiguration(const config::Configuration& from,
                                const config::Configuration& to) {
  const folderMap fromFolders = mapFolders(from);
  const folderMap toFolders = mapFolders(to);
  const auto fromDevices = from.DeviceMap();
  const auto toDevices = to.DeviceMap();
  exchangeTable exchange;
  exchange.reserve(toDevices.size());

  for (const auto& [id, cfg] : toFolders) {
    if (fromFolders.contains(id)) continue;
    if (cfg.Paused) {
      l().Infoln("Paused folder", cfg.Description());
      (void)cfg.CreateRoot();
    } else {
      l().Infoln("Adding folder", cfg.Description());
      AddFolder(cfg);
      StartFolder(id);
    }
    folderDevicesMap(exchange, cfg);
  }

  for (const auto& [id, old] : fromFolders) {
    auto it = toFolders.find(id);
    if (it == toFolders.end()) {
      RemoveFolder(old);
      folderDevicesMap(exchange, old);
      continue;
    }
    const config::FolderConfiguration& cfg = it->second;
    if (old.RequiresRestartOnly() == cfg.RequiresRestartOnly()) {
      if (deviceList(old) != deviceList(cfg)) {
        for (const auto& d : folderDevicesDiff(deviceList(old), deviceList(cfg))) {
          exchange[d.DeviceID] = true;
        }
        // A paused folder is not in the model; resuming restarts it with
        // the list it has then.
        if (!cfg.Paused) updateFolder(cfg);
      }
    } else {
      RestartFolder(cfg);
    }
    if (old.Paused != cfg.Paused) {
      bus_.Log(cfg.Paused ? events::kFolderPaused : events::kFolderResumed,
               {{"id", id}, {"label", cfg.Label}});
    }
  }

  for (const auto& [device, cfg] : toDevices) {
    auto it = fromDevices.find(device);
    if (it == fromDevices.end() || it->second.Paused == cfg.Paused) continue;
    if (cfg.Paused) {
      l().Infoln("Pausing", device.String());
      close(device);
      bus_.Log(events::kDevicePaused, {{"device", device.String()}});
      exchange[device] = false;
    } else {
      bus_.Log(events::kDeviceResumed, {{"device", device.String()}});
    }
  }

  for (const auto& [device, needed] : exchange) {
    if (!needed) continue;
    l().Debugf("needExchangeDevices to {}", device);
    if (auto err = exchanges_->Go([this, device] { exchangeClusterConfig(device); })) {
      // Out of threads: a new connection gets the new configuration.
      l().Infof("Closing connection to {}: sending cluster configuration: {}", device, err);
      close(device);
    }
  }

  if (from.Options.RequiresRestartOnly() != to.Options.RequiresRestartOnly()) {
    l().Debugln(String(), "requires restart, options differ");
    return false;
  }
  return true;
}

void Model::exchangeClusterConfig(const protocol::DeviceID& device) {
  std::shared_ptr<modelview::Connection> conn;
  {
    readLock p(pmut_);
    auto it = conn_.find(device);
    if (it == conn_.end()) return;
    conn = it->second;
  }
  if (conn->Closed()) {
    l().Debugf("Exchange cluster config to {} was got closed  ", device);
    return;
  }
  l().Debugf("Exchange cluster config to {}", device);
  sendClusterConfig(*conn);
}

}  // namespace tw::model
