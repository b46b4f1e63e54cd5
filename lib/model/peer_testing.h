// Tests only: a model with connected devices. Fake connections that report
// their end to the model, a watch on the event bus, and file records to
// put into indexes. Every connection made here is closed, and its end
// reported, before the model goes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/timescale_testing.h"
#include "events/events.h"
#include "model/model_testing.h"
#include "modelview/fake_connection.h"
#include "sha256/sha256.h"

namespace tw::model::testing {

using modelview::testing::FakeConnection;

// Events of the kinds in the mask, as posted from the moment it is made.
class EventWatch {
 public:
  EventWatch(events::Logger& bus, events::EventType mask) : bus_(bus), sub_(bus.Subscribe(mask)) {}
  ~EventWatch() { bus_.Unsubscribe(sub_); }
  EventWatch(const EventWatch&) = delete;
  EventWatch& operator=(const EventWatch&) = delete;

  // The next event, waiting at most 10 s (real time) for one.
  std::optional<events::Event> Next() {
    auto [ctx, cancel] =
        base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
    auto ev = sub_->C().Recv(ctx);
    cancel();
    if (!ev) return std::nullopt;
    return *ev;
  }
  // The events queued now.
  std::vector<events::Event> Drain() {
    std::vector<events::Event> out;
    while (auto ev = sub_->C().TryRecv()) out.push_back(std::move(*ev));
    return out;
  }

 private:
  events::Logger& bus_;
  std::shared_ptr<events::Subscription> sub_;
};

// Waits (real time, at most 10 s, stretched by TW_TIME_SCALE) for another
// thread to bring pred about.
template <typename Pred>
bool eventually(Pred pred) {
  for (int64_t i = 0; i < 10000 * base::testing::TimeScale(); i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// A small regular file record last changed by `by`, at `counter`.
inline protocol::FileInfo fileRecord(const std::string& name, protocol::ShortID by,
                                     uint64_t counter = 1, int64_t size = 100) {
  protocol::FileInfo f;
  f.Name = name;
  f.Size = size;
  f.ModifiedS = 1700000000;
  f.ModifiedBy = by;
  f.Permissions = 0644;
  f.Version.Counters.push_back({by, counter});
  protocol::BlockInfo b;
  b.Size = static_cast<int32_t>(size);
  auto h = sha256::Sum256(std::string_view(name));
  b.Hash.assign(h.begin(), h.end());
  f.Blocks.push_back(std::move(b));
  return f;
}

inline protocol::FileInfo symlinkRecord(const std::string& name, protocol::ShortID by) {
  protocol::FileInfo f;
  f.Name = name;
  f.Type = protocol::FileInfoTypeSymlink;
  f.SymlinkTarget = "target";
  f.ModifiedBy = by;
  f.Version.Counters.push_back({by, 1});
  return f;
}

inline const protocol::HelloResult kPeerHello{"peer-host", "tarnwick", "v1.2.3"};

class PeerFixture : public ModelFixture {
 protected:
  ~PeerFixture() override { DisconnectAll(); }

  // The model, following configuration changes (adopting a peer's name
  // stores one).
  Model& MakeModel(ModelOptions opts = {}) { return Make(std::move(opts)); }
  // Configures the device (unpaused, no name) unless it is configured.
  void ConfigureDevice(const protocol::DeviceID& d, std::string name = "") {
    for (const auto& dc : *cfg.Devices) {
      if (dc.DeviceID == d) return;
    }
    config::DeviceConfiguration dc;
    dc.DeviceID = d;
    dc.Name = std::move(name);
    cfg.Devices->push_back(dc);
  }
  // A connection that reports its end to the model.
  std::shared_ptr<FakeConnection> NewConn(const protocol::DeviceID& d,
                                          std::string remote = "127.0.0.1:22000",
                                          std::string type = "tcp-client") {
    auto c = std::make_shared<FakeConnection>(d, std::move(type), 10, std::move(remote));
    c->SetReceiver(model.get());
    conns.push_back(c);
    return c;
  }
  std::shared_ptr<FakeConnection> Connect(const protocol::DeviceID& d,
                                          const protocol::HelloResult& h = kPeerHello,
                                          std::string remote = "127.0.0.1:22000") {
    auto c = NewConn(d, std::move(remote));
    model->AddConnection(c, h);
    return c;
  }
  // Closes the connection and waits until the model has handled its end.
  void Disconnect(FakeConnection& c) {
    c.Close();
    ASSERT_TRUE(c.WaitFor([](FakeConnection& f) { return f.closedReported == 1; }));
  }
  void DisconnectAll() {
    for (auto& c : conns) {
      c->Close();
      EXPECT_TRUE(c->WaitFor([](FakeConnection& f) { return f.closedReported == 1; }));
    }
    conns.clear();
  }
  // The peer's cluster configuration sharing the folder, naming both
  // devices with the given index IDs and sequences.
  protocol::Folder SharedFolder(const std::string& wireName, protocol::IndexID ourID = {},
                                int64_t ourSeq = 0, protocol::IndexID theirID = {},
                                int64_t theirSeq = 0) {
    protocol::Folder f;
    f.ID = wireName;
    protocol::Device us;
    us.ID = kMe;
    us.IndexID = ourID;
    us.MaxSequence = ourSeq;
    protocol::Device them;
    them.ID = kPeer;
    them.IndexID = theirID;
    them.MaxSequence = theirSeq;
    f.Devices = {us, them};
    return f;
  }

  std::vector<std::shared_ptr<FakeConnection>> conns;
};

}  // namespace tw::model::testing
