// Cluster configurations: the one we send a device, and handling the one a
// device sends us: which folders are exchanged, where each index sender
// starts, index-ID resets, the tracker bookkeeping of secret folders, and
// auto-accept and introductions with the save of what they changed.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/quote.h"
#include "model/debug.h"
#include "model/folderdeviceset.h"
#include "model/indexsender.h"
#include "model/model.h"
#include "model/progressemitter.h"
#include "model/taskgroup.h"
#include "model/wirename.h"
#include "versioncmp/compare.h"

namespace tw::model {

namespace {

// Peers of our own client older than this cannot take symbolic links.
constexpr std::string_view kSymlinkVersion = "v0.14.14";

}  // namespace

protocol::ClusterConfig Model::generateClusterConfig(const protocol::DeviceID& device) {
  protocol::ClusterConfig message;
  readLock f(fmut_);
  for (const auto& fc : cfg_.FolderList()) {
    const auto devices = fc.DeviceIDs();
    if (std::find(devices.begin(), devices.end(), device) == devices.end()) continue;
    protocol::Folder folder;
    folder.ID = translateFolderIDSend(fc.ID);
    folder.Label = fc.Label;
    folder.ReadOnly = fc.Type == config::FolderType::kSendOnly;
    folder.IgnorePermissions = fc.IgnorePerms;
    folder.IgnoreDelete = fc.IgnoreDelete;
    folder.DisableTempIndexes = fc.DisableTempIndexes;
    folder.Paused = fc.Paused;

    std::shared_ptr<db::FileSet> files;
    if (!fc.Paused) {
      if (auto it = folderFiles_.find(fc.ID); it != folderFiles_.end()) files = it->second;
    }
    for (const auto& id : devices) {
      auto [dc, ok] = cfg_.Device(id);
      protocol::Device d;
      d.ID = id;
      d.Name = dc.Name;
      if (dc.Addresses) d.Addresses = *dc.Addresses;
      d.Compression = dc.Compression;
      d.CertName = dc.CertName;
      d.Introducer = dc.Introducer;
      if (files) {
        const protocol::DeviceID& whose = id == id_ ? protocol::LocalDeviceID : id;
        d.IndexID = files->IndexID(whose);
        d.MaxSequence = files->Sequence(whose);
      }
      folder.Devices.push_back(std::move(d));
    }
    message.Folders.push_back(std::move(folder));
  }
  return message;
}

void Model::sendClusterConfig(modelview::Connection& conn) {
  protocol::ClusterConfig message = generateClusterConfig(conn.ID());
  std::vector<std::string> listed;
  for (const auto& folder : message.Folders) {
    if (!folder.Paused) listed.push_back(folder.ID);
  }
  conn.ClusterConfig(std::move(message));
  // Only now: the connection sends its messages in the order it was handed
  // them, so every index sent from here on follows this configuration.
  writeLock s(smut_);
  auto it = sendChans_.find(&conn);
  if (it == sendChans_.end()) return;  // ended meanwhile
  for (const auto& name : listed) it->second.listed[name].Raise();
}

void Model::ClusterConfig(const protocol::DeviceID& device, protocol::ClusterConfig message) {
  std::shared_ptr<modelview::Connection> conn;
  protocol::HelloResult hello;
  {
    readLock p(pmut_);
    auto it = conn_.find(device);
    if (it == conn_.end()) {
      l().Debugln("bug: ClusterConfig called on closed or nonexistent connection");
      return;
    }
    conn = it->second;
    hello = helloMessages_.at(device);
  }
  admitUnknownDevice(device, *conn, message);

  // The senders of the previous cluster configuration end.
  {
    writeLock s(smut_);
    auto it = sendChans_.find(conn.get());
    if (it == sendChans_.end()) return;  // the connection has ended meanwhile
    for (auto& stop : it->second.stops) {
      if (stop.Raised()) continue;
      l().Debugf("Close already exists sendIndexes channels  {} at {} ", conn->ID(), conn->Name());
      stop.Raise();
    }
    it->second.stops.clear();
  }

  // A device without a configuration counts as one with nothing set.
  config::DeviceConfiguration peer;
  {
    const auto devices = cfg_.Devices();
    if (auto it = devices->find(device); it != devices->end()) peer = it->second;
  }

  bool dropSymlinks = hello.ClientName == clientName_ &&
                      versioncmp::CompareVersions(hello.ClientVersion, kSymlinkVersion) < 0;
  if (dropSymlinks) {
    l().Infoln("Not sending symlinks to old client", device.String(),
               "- please upgrade to v0.14.14 or newer");
  }

  // Before the folder lock: auto-accept waits for its commits, which take
  // it.
  bool changed = false;
  if (peer.AutoAcceptFolders) {
    for (const auto& folder : message.Folders) changed |= handleAutoAccepts(peer, folder);
  }

  updateFolderDeviceLocked(device, message);

  std::vector<std::string> pausedFolders;
  std::vector<std::string> tempIndexFolders;
  tempIndexFolders.reserve(message.Folders.size());
  std::vector<std::shared_ptr<service>> pulls;
  {
    writeLock f(fmut_);
    for (const auto& folder : message.Folders) {
      const std::string local = translateFolderIDReceive(folder.ID);
      if (folder.Paused) {
        pausedFolders.push_back(local);
        continue;
      }
      if (auto [fc, ok] = cfg_.Folder(local); ok && fc.Paused) continue;
      if (cfg_.IgnoredFolder(local)) {
        l().Infof("Ignoring folder {} from device {} since we are configured to",
                  describeReceived(folder), device);
        continue;
      }
      auto files = folderFiles_.find(local);
      if (!folderSharedWithLocked(local, device) || files == folderFiles_.end()) {
        bus_.Log(events::kFolderRejected,
                 {{"folder", local}, {"folderLabel", folder.Label}, {"device", device.String()}});
        l().Infof(
            "Unexpected folder {} sent from device {}; ensure that the folder exists and that "
            "this device is selected under \"Share With\" in the folder configuration.",
            describeReceived(folder), base::Quote(device.String()));
        continue;
      }
      if (!folder.DisableTempIndexes) tempIndexFolders.push_back(local);

      // Index negotiation: where our sender starts, and what to make of
      // the peer's own index.
      db::FileSet& fs = *files->second;
      const protocol::IndexID myIndexID = fs.IndexID(protocol::LocalDeviceID);
      const int64_t mySequence = fs.Sequence(protocol::LocalDeviceID);
      int64_t start = 0;
      for (const auto& d : folder.Devices) {
        if (d.ID == id_) {
          if (d.IndexID == myIndexID) {
            if (mySequence < d.MaxSequence) {
              l().Infof(
                  "Device {} folder {} is delta index compatible, but seems out of sync with "
                  "reality",
                  device, describeReceived(folder));
              start = 0;
            } else {
              l().Debugf("Device {} folder {} is delta index compatible (mlv={})", device,
                         describeReceived(folder), d.MaxSequence);
              start = d.MaxSequence;
            }
          } else if (d.IndexID.value != 0) {
            l().Infof("Device {} folder {} has mismatching index ID for us ({} != {})", device,
                      describeReceived(folder), d.IndexID.String(), myIndexID.String());
            start = 0;
          }
        } else if (d.ID == device && d.IndexID.value != 0) {
          if (d.IndexID != fs.IndexID(device)) {
            l().Infof("Device {} folder {} has a new index ID ({})", device,
                      describeReceived(folder), d.IndexID.String());
            fs.Drop(device);
            fs.SetIndexID(device, d.IndexID);
          } else if (auto r = folderRunners_.find(local); r != folderRunners_.end()) {
            // Deltas follow; what arrived before may be needed already.
            pulls.push_back(r->second);
          }
        }
      }

      // The sender waits until our cluster configuration has listed the
      // folder: one that learnt of the sharing only from this message (a
      // secret folder whose device the tracker adds now) lists it only in
      // the next one, and a peer that got our index first would drop it on
      // seeing our index ID.
      const std::string wireName = translateFolderIDSend(local);
      stopSignal stop;
      stopSignal listed;
      {
        writeLock s(smut_);
        auto it = sendChans_.find(conn.get());
        if (it == sendChans_.end()) continue;  // ended meanwhile: nobody would stop it
        it->second.stops.push_back(stop);
        listed = it->second.listed[wireName];
      }
      indexSender sender{
          .conn = conn,
          .folder = wireName,
          .files = files->second,
          .startSequence = start,
          .dropSymlinks = dropSymlinks,
          .stop = stop,
          .ready = listed,
          .bus = &bus_,
          .clock = &clock_,
      };
      const base::Error started = senders_->Go([s = std::move(sender)] { sendIndexes(s); });
      if (started) {
        // Out of threads: the connection ends rather than go without the
        // folder's index.
        l().Infof("Closing connection to {} at {}: sending index of folder {}: {}", device,
                  conn->Name(), describeReceived(folder), started);
        stop.Raise();
        (void)closeRawConn(*conn);
        break;
      }
    }

    {
      writeLock p(pmut_);
      if (auto it = conn_.find(device); it != conn_.end() && it->second == conn) {
        remotePausedFolders_[device] = std::move(pausedFolders);
      }
    }
    if (!tempIndexFolders.empty()) {
      std::shared_ptr<TempIndexConnection> current;
      {
        readLock p(pmut_);
        auto it = conn_.find(device);
        if (it != conn_.end() && it->second == conn) current = tempIndexConns_.at(device);
      }
      if (current) progressEmitter_->temporaryIndexSubscribe(current, tempIndexFolders);
    }

    // Under the folder lock, so they only store; their commits run once
    // it is released.
    if (peer.Introducer) {
      auto [listed, introduced] = handleIntroductions(peer, message);
      changed |= introduced;
      if (!peer.SkipIntroductionRemovals) {
        changed |= handleDeintroductions(peer, message, listed);
      }
    }
  }

  if (changed) {
    if (auto err = cfg_.Save()) l().Warnln("Failed to save config", err);
  }

  // The folder noted last is told first.
  for (auto it = pulls.rbegin(); it != pulls.rend(); ++it) (*it)->SchedulePull();
}

}  // namespace tw::model
