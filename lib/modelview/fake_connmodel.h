// Tests only: a recording stand-in for the model as the connection service
// sees it. OnHello answers through a function, AddConnection keeps the
// connection as the device's current one (without starting it), Closed
// forgets it; every call is recorded in order. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modelview/connmodel.h"

namespace tw::modelview::testing {

// Every override goes through record, which logs the operation's name and changes the fields in
// one locked step; WaitFor, Locked and Count read those fields under the same lock.
class FakeConnModel final : public Model {
 public:
  struct HelloCall {
    protocol::DeviceID device;
    std::string remoteAddr;
    protocol::HelloResult hello;
  };

  // ---- The service's own calls ----

  void AddConnection(std::shared_ptr<modelview::Connection> conn,
                     const protocol::HelloResult& hello) override {
    // The connection is filed under its own ID, so a second one for the same device takes its
    // place in conns, while added keeps both.
    record("AddConnection", [&] {
      added.push_back({conn, hello});
      conns[conn->ID()] = conn;
    });
  }
  void AddSharedFolderDevice(const std::string&, const protocol::DeviceID&) override {
    record("AddSharedFolderDevice", [] {});
  }
  void CloseDevice(const protocol::DeviceID& device) override {
    std::shared_ptr<modelview::Connection> c;
    record("CloseDevice", [&] {
      if (auto it = conns.find(device); it != conns.end()) c = it->second;
    });
    // Closing waits until record has released mu_: a connection that reported Closed on this very
    // thread would otherwise lock the mutex a second time.
    if (c) (void)c->Close();
  }
  std::shared_ptr<modelview::Connection> Connection(const protocol::DeviceID& device) override {
    std::shared_ptr<modelview::Connection> c;
    record("Connection", [&] {
      if (auto it = conns.find(device); it != conns.end()) c = it->second;
    });
    return c;
  }
  protocol::Hello GetHello(const protocol::DeviceID&) override {
    protocol::Hello h;
    record("GetHello", [&] { h = hello; });
    return h;
  }
  base::Error OnHello(const protocol::DeviceID& device, const std::string& remoteAddr,
                      const protocol::HelloResult& h) override {
    record("OnHello", [&] { hellos.push_back({device, remoteAddr, h}); });
    // The answer function runs outside the lock, so it may itself call Count or Connection. The
    // hello is already recorded by then.
    return onHello(device, remoteAddr, h);
  }

  // ---- The protocol receiver's calls ----

  void Closed(protocol::Connection& conn, const base::Error& err) override {
    record("Closed", [&] {
      closedErrs.push_back(err);
      // Pointers are compared, not just IDs: when a newer connection has replaced this one, a late
      // Closed of the old one leaves the newer in place.
      if (auto it = conns.find(conn.ID()); it != conns.end() && it->second.get() == &conn) {
        conns.erase(it);
      }
    });
  }
  void ClusterConfig(const protocol::DeviceID&, protocol::ClusterConfig config) override {
    record("ClusterConfig", [&] { clusterConfigs.push_back(std::move(config)); });
  }
  void DownloadProgress(const protocol::DeviceID&, const std::string&,
                        std::vector<protocol::FileDownloadProgressUpdate>) override {
    record("DownloadProgress", [] {});
  }
  void Index(const protocol::DeviceID&, const std::string& folder,
             std::vector<protocol::FileInfo>) override {
    // Index and IndexUpdate append to the same list, so the order across both is kept; calls tells
    // which operation each entry came from.
    record("Index", [&] { indexFolders.push_back(folder); });
  }
  void IndexUpdate(const protocol::DeviceID&, const std::string& folder,
                   std::vector<protocol::FileInfo>) override {
    record("IndexUpdate", [&] { indexFolders.push_back(folder); });
  }
  base::Error Request(const protocol::DeviceID&, const std::string&, const std::string&, int64_t,
                      std::span<const uint8_t>, uint32_t, bool, std::span<uint8_t>) override {
    record("Request", [] {});
    // No file is ever served, and the caller's buffer is left untouched.
    return protocol::ErrNoSuchFile;
  }

  // ---- Inspection ----

  bool WaitFor(const std::function<bool(FakeConnModel&)>& pred) {
    // The predicate runs with mu_ held, so it must read the fields directly; calling Count, Locked
    // or Connection from it would lock mu_ again. The result is false when the predicate still
    // fails after 10 seconds.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return pred(*this); });
  }
  template <typename F>
  auto Locked(F f) {
    // The function runs under mu_, with the same restriction as a WaitFor predicate. The plain
    // auto return type drops references, so its result is handed out by value.
    std::lock_guard lk(mu_);
    return f(*this);
  }
  // How many times the operation was called.
  int Count(std::string_view op) {
    std::lock_guard lk(mu_);
    int n = 0;
    // The comparison adds 1 or 0: with calls Index, Closed, Index, asking for Index gives 2.
    for (const auto& c : calls) n += c == op;
    return n;
  }

  // Set before use (called without the lock).
  std::function<base::Error(const protocol::DeviceID&, const std::string&,
                            const protocol::HelloResult&)>
      onHello = [](const protocol::DeviceID&, const std::string&, const protocol::HelloResult&) {
        return base::Error();
      };
  protocol::Hello hello{.DeviceName = "fake", .ClientName = "tarnwick", .ClientVersion = "v1.0.0"};

  // Guarded by the lock.
  std::vector<std::string> calls;  // operation names in call order
  std::vector<HelloCall> hellos;
  // Entries stay after Closed, so a connection that was added outlives its removal from conns.
  std::vector<std::pair<std::shared_ptr<modelview::Connection>, protocol::HelloResult>> added;
  std::map<protocol::DeviceID, std::shared_ptr<modelview::Connection>> conns;
  std::vector<base::Error> closedErrs;
  std::vector<protocol::ClusterConfig> clusterConfigs;
  std::vector<std::string> indexFolders;

 private:
  template <typename F>
  void record(const char* op, F f) {
    {
      // Name and data go in under one lock, so a waiter never sees a call without its effect. The
      // function passed in must not call a method that locks mu_.
      std::lock_guard lk(mu_);
      calls.emplace_back(op);
      f();
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tw::modelview::testing
