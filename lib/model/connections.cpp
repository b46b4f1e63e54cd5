// The connection lifecycle: the hello test, the offered hello, registering
// and replacing a device's connection, its end, closing from our side, and
// the in-memory sharing of a folder with a device.
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "foldersecret/secret.h"
#include "model/debug.h"
#include "model/model.h"
#include "model/progressemitter.h"
#include "net/allowednetwork.h"

namespace tw::model {

namespace {

// The progress emitter's view of a device connection. It does not keep the
// connection alive: messages for a connection that is gone are dropped.
class tempIndexConnection final : public TempIndexConnection {
 public:
  explicit tempIndexConnection(const std::shared_ptr<modelview::Connection>& conn)
      : id_(conn->ID()), conn_(conn) {}

  protocol::DeviceID ID() const override { return id_; }
  void DownloadProgress(const std::string& folder,
                        std::vector<protocol::FileDownloadProgressUpdate> updates) override {
    if (auto conn = conn_.lock()) conn->DownloadProgress(folder, std::move(updates));
  }

 private:
  const protocol::DeviceID id_;
  const std::weak_ptr<modelview::Connection> conn_;
};

}  // namespace

base::Error Model::OnHello(const protocol::DeviceID& device, const std::string& remoteAddr,
                           const protocol::HelloResult&) {
  if (cfg_.IgnoredDevice(device)) return errDeviceIgnored;
  auto [dc, configured] = cfg_.Device(device);
  if (configured) {
    if (dc.Paused) return errDevicePaused;
    if (dc.AllowedNetworks && !dc.AllowedNetworks->empty() &&
        !net::IsAllowedNetwork(remoteAddr, *dc.AllowedNetworks)) {
      return errNetworkNotAllowed;
    }
  }
  // AddConnection looks again: hellos of many devices may pass here at once.
  readLock p(pmut_);
  return admitLocked(configured, conn_.contains(device));
}

base::Error Model::admitLocked(bool configured, bool replacing) {
  if (replacing) return {};
  const int limit = cfg_.Options().ConnectionLimit;
  if (limit > 0 && conn_.size() >= static_cast<size_t>(limit)) return errTooManyConnections;
  if (!configured && unknownConns_.size() >= kMaxUnknownDeviceConns) {
    return errTooManyUnknownDevices;
  }
  return {};
}

void Model::admitUnknownDevice(const protocol::DeviceID& device, const modelview::Connection& conn,
                               const protocol::ClusterConfig& message) {
  {
    readLock p(pmut_);
    if (!unknownConns_.contains(device)) return;
  }
  bool namesSecretFolder = false;
  for (const auto& folder : message.Folders) {
    const std::string local = translateFolderIDReceive(folder.ID);
    if (foldersecret::Validate(local) && cfg_.Folder(local).second) {
      namesSecretFolder = true;
      break;
    }
  }
  if (!namesSecretFolder) return;
  writeLock p(pmut_);
  auto c = conn_.find(device);
  auto u = unknownConns_.find(device);
  if (c == conn_.end() || c->second.get() != &conn || u == unknownConns_.end()) return;
  if (u->second.timer.Stop()) {
    l().Debugf("Device {} at {} named a secret folder held here; its connection stays", device,
               conn.String());
  }
}

bool Model::firstUnsharedRequest(const protocol::DeviceID& device) {
  writeLock p(pmut_);
  if (!conn_.contains(device)) return true;  // a connection ending: nothing to remember
  return unsharedRequestLogged_.insert(device).second;
}

protocol::Hello Model::GetHello(const protocol::DeviceID& device) {
  protocol::Hello h;
  if (cfg_.Device(device).second) h.DeviceName = cfg_.MyName();
  h.ClientName = clientName_;
  h.ClientVersion = clientVersion_;
  return h;
}

std::shared_ptr<modelview::Connection> Model::Connection(const protocol::DeviceID& device) {
  std::shared_ptr<modelview::Connection> conn;
  {
    readLock p(pmut_);
    if (auto it = conn_.find(device); it != conn_.end()) conn = it->second;
  }
  if (conn) deviceWasSeen(device);
  return conn;
}

void Model::AddConnection(std::shared_ptr<modelview::Connection> conn,
                          const protocol::HelloResult& hello) {
  const protocol::DeviceID device = conn->ID();
  const bool configured = cfg_.Device(device).second;
  {
    writeLock s(smut_);
    sendChans_[conn.get()] = senderSignals{};
  }

  pmut_.Lock();
  const bool replacing = closed_.contains(device);
  // Another connection of the device goes first, and we look again after
  // each wait: two new connections that waited for the same old one then
  // take turns, and the last one stays registered. A connection whose end
  // is still being handled keeps its close signal until its end has been
  // announced, so "DeviceDisconnected" of every old connection comes before
  // "DeviceConnected" of the new one, also for a newcomer that finds the
  // device between the two.
  for (auto it = closed_.find(device); it != closed_.end(); it = closed_.find(device)) {
    stopSignal oldClosed = it->second;
    std::shared_ptr<modelview::Connection> old;
    if (auto c = conn_.find(device); c != conn_.end()) {
      old = c->second;
      l().Infoln("Replacing old connection", old->String(), "with", conn->String(), "for",
                 device.String());
    }
    pmut_.Unlock();
    if (old) (void)closeRawConn(*old);
    old.reset();
    oldClosed.Wait();
    pmut_.Lock();
  }
  if (auto refused = admitLocked(configured, replacing)) {
    pmut_.Unlock();
    l().Infof("Connection from {} at {} ({}) rejected: {}", device, conn->RemoteAddr(),
              conn->Type(), refused);
    {
      writeLock s(smut_);
      sendChans_.erase(conn.get());
    }
    // Never started, so nothing reports its end; its owner lets it go.
    (void)closeRawConn(*conn);
    return;
  }
  conn_[device] = conn;
  closed_[device] = stopSignal();
  deviceDownloads_[device] = newDeviceDownloadState();
  helloMessages_[device] = hello;
  tempIndexConns_[device] = std::make_shared<tempIndexConnection>(conn);
  if (!configured) {
    auto deadline = std::make_shared<unknownDeadline>();
    deadline->conn = conn.get();
    base::Timer timer =
        clock_.AfterFunc(kUnknownDeviceDeadline, [deadline, device, name = conn->String()] {
          std::lock_guard g(deadline->mu);
          if (deadline->conn == nullptr) return;  // ended meanwhile
          l().Infof("Closing connection to {} at {}: no secret folder held here named within {}",
                    device, name, kUnknownDeviceDeadline);
          (void)closeRawConn(*deadline->conn);
        });
    unknownConns_.insert_or_assign(device, unknownConn{std::move(deadline), std::move(timer)});
  }

  nlohmann::json event = {
      {"id", device.String()},          {"deviceName", hello.DeviceName},
      {"clientName", hello.ClientName}, {"clientVersion", hello.ClientVersion},
      {"type", conn->Type()},
  };
  if (std::string addr = conn->RemoteAddr(); !addr.empty()) event["addr"] = addr;
  bus_.Log(events::kDeviceConnected, std::move(event));
  l().Infof("Device {} client is \"{} {}\" named \"{}\" at {}", device, hello.ClientName,
            hello.ClientVersion, hello.DeviceName, conn->String());
  pmut_.Unlock();

  // Started with no model lock held: a connection whose tasks cannot start
  // ends at once, reporting Closed on this thread. The reader may hand us
  // the peer's cluster configuration before ours below has gone out; the
  // senders that starts wait for it.
  conn->Start();

  sendClusterConfig(*conn);

  auto devices = cfg_.Devices();
  if (auto it = devices->find(device);
      it != devices->end() && !hello.DeviceName.empty() &&
      (it->second.Name.empty() || cfg_.Options().OverwriteRemoteDevNames)) {
    config::DeviceConfiguration dc = it->second.Copy();
    dc.Name = hello.DeviceName;
    (void)cfg_.SetDevice(dc);
    (void)cfg_.Save();
  }
  deviceWasSeen(device);
}

void Model::Closed(protocol::Connection& conn, const base::Error& err) {
  const protocol::DeviceID device = conn.ID();
  std::shared_ptr<modelview::Connection> registered;
  std::optional<stopSignal> closed;  // set exactly when the connection was registered
  {
    writeLock p(pmut_);
    auto it = conn_.find(device);
    if (it == conn_.end() || static_cast<protocol::Connection*>(it->second.get()) != &conn) {
      // Every connection is registered before it starts, so this is one
      // that never was (dropped before AddConnection): nothing of it is
      // recorded but its sender signals.
      l().Debugf("Closed connection {} of {} was not registered: {}", conn.Name(), device, err);
    } else {
      registered = it->second;
      if (auto t = tempIndexConns_.find(device); t != tempIndexConns_.end()) {
        progressEmitter_->temporaryIndexUnsubscribe(*t->second);
        tempIndexConns_.erase(t);
      }
      conn_.erase(it);
      if (auto u = unknownConns_.find(device); u != unknownConns_.end()) {
        {
          std::lock_guard g(u->second.deadline->mu);
          u->second.deadline->conn = nullptr;
        }
        unknownConns_.erase(u);  // stops its timer
      }
      unsharedRequestLogged_.erase(device);
      helloMessages_.erase(device);
      deviceDownloads_.erase(device);
      remotePausedFolders_.erase(device);
      // Stays listed until the end has been announced (below).
      closed = closed_.at(device);
    }
  }
  {
    writeLock s(smut_);
    auto key = dynamic_cast<const modelview::Connection*>(&conn);
    if (auto it = sendChans_.find(key); it != sendChans_.end()) {
      l().Debugf("Close {} at {} sendIndexes channels: {}", device, conn.Name(), err);
      for (auto& stop : it->second.stops) stop.Raise();
      // Senders still waiting for our cluster configuration stop as well.
      sendChans_.erase(it);
    }
  }
  if (!registered) return;
  l().Infof("Connection to {} at {} closed: {}", device, conn.Name(), err);
  bus_.Log(events::kDeviceDisconnected, {{"id", device.String()}, {"error", err.Text()}});
  {
    writeLock p(pmut_);
    closed_.erase(device);
  }
  closed->Raise();
}

void Model::close(const protocol::DeviceID& device) {
  writeLock p(pmut_);
  closeLocked(device);
}

void Model::CloseDevice(const protocol::DeviceID& device) { close(device); }

void Model::AddSharedFolderDevice(const std::string& folder, const protocol::DeviceID& device) {
  writeLock f(fmut_);
  AddSharedFolderDeviceLocked(folder, device);
}

void Model::AddSharedFolderDeviceLocked(const std::string& folder,
                                        const protocol::DeviceID& device) {
  folderDevices_[folder].insert(device);
  appendFolderIfMissing(deviceFolders_[device], folder);
}

}  // namespace tw::model
