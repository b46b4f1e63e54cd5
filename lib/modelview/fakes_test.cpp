// The fakes other components test against behave as the real parts do where
// those tests rely on it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

#include "modelview/fake_connection.h"
#include "modelview/fake_connmodel.h"
#include "modelview/fake_tracker.h"

namespace tw::modelview::testing {
namespace {

protocol::DeviceID dev(uint8_t b) {
  // Every byte is b, so different arguments give different IDs.
  std::array<uint8_t, protocol::DeviceID::kLength> bytes{};
  bytes.fill(b);
  return protocol::DeviceID(bytes);
}

TEST(FakeConnection, CloseReportsClosedOnceFromAnotherThreadAndDropsLaterMessages) {
  FakeConnModel model;
  auto conn = std::make_shared<FakeConnection>(dev(1));
  model.AddConnection(conn, {});
  conn->SetReceiver(&model);
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(conn->Close());
  // The report may still be on its way when Close returns, so the model is read only after this
  // wait.
  ASSERT_TRUE(conn->WaitFor([](FakeConnection& c) { return c.closedReported == 1; }));
  EXPECT_EQ(model.Count("Closed"), 1);
  EXPECT_EQ(model.Connection(dev(1)), nullptr);
  EXPECT_TRUE(conn->Closed());
  EXPECT_EQ(conn->Index("f", {}), protocol::ErrClosed);
  conn->ClusterConfig({});
  EXPECT_TRUE(conn->Locked([](FakeConnection& c) { return c.clusterConfigs.empty(); }));
  // Both Close calls are counted, though only one Closed reached the model.
  EXPECT_EQ(conn->Locked([](FakeConnection& c) { return c.closeCalls; }), 2);
  EXPECT_EQ(conn->String(), "127.0.0.1:22001-127.0.0.1:22000/tcp-client");
}

TEST(FakeTracker, CallUnderAModelLockFailsTheTest) {
  FakeTracker tracker;
  bool held = false;
  tracker.lockProbe = [&] { return held; };
  tracker.KeepFolderDevice("f", dev(2));
  // The probe captured held by reference, so this changes its answer for the next call.
  held = true;
  // The macro catches the failure raised inside the call and passes only if exactly one occurs
  // with this text.
  EXPECT_NONFATAL_FAILURE(tracker.NoKeepFolderDevice("f", dev(2)),
                          "tracker NoKeepFolderDevice called while a model lock is held");
  auto calls = tracker.CallsOf("NoKeepFolderDevice");
  // The call is recorded even though its check failed; the assertion protects the index below.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].device, dev(2));
}

}  // namespace
}  // namespace tw::modelview::testing
