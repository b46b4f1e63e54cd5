// The fakes other components test against behave as the real parts do where
// those tests rely on it.
#include <gtest/gtest.h>

#include <thread>

#include "base/supervisor.h"
#include "config/wrapper.h"
#include "model/fake_foldermodel.h"
#include "model/fake_restmodel.h"
#include "model/fake_runner.h"

namespace tw::model::testing {
namespace {

// Drives two of the fakes on their own. The runner is made through the factory's table, served by
// a real supervisor, given pulls while the test holds its lock, then removed so that Serve
// returns. The REST fake is called before and after its functions are set, and its log is read
// back in order.
TEST(FakeRunner, SchedulePullNeverBlocksAndStopEndsServe) {
  base::FakeClock clock;
  auto wrapper = config::Wrap("unused", config::New({}));
  FakeFolderModel m(*wrapper, clock);
  FakeRunnerFactory factory;
  auto table = factory.Table({config::FolderType::kSendOnly});
  ASSERT_EQ(table.size(), 1u);
  config::FolderConfiguration cfg{.ID = "f1", .Type = config::FolderType::kSendOnly};
  auto svc = table.at(config::FolderType::kSendOnly)(m, cfg, nullptr, nullptr);
  auto runner = factory.Latest("f1");
  ASSERT_EQ(runner.get(), svc.get());
  EXPECT_EQ(runner->model, &m);

  base::Supervisor sup({.name = "model"});
  auto token = sup.Add(svc);
  sup.ServeBackground();
  ASSERT_TRUE(runner->WaitFor([](FakeRunner& r) { return r.serves == 1; }));
  // A test holding the runner's lock does not hold up SchedulePull.
  runner->Locked([&](FakeRunner&) {
    // SchedulePull only bumps an atomic and notifies; if it took the runner's lock, this loop
    // would deadlock, since Locked holds that lock on the same thread.
    for (int i = 0; i < 10; i++) svc->SchedulePull();
    return 0;
  });
  EXPECT_EQ(runner->pulls, 10);
  EXPECT_FALSE(sup.RemoveNoWait(token));
  // serveReturns rises only once Serve has left its Select, so this shows that the removal ended
  // it; WaitFor gives up after ten seconds.
  ASSERT_TRUE(runner->WaitFor([](FakeRunner& r) { return r.serveReturns == 1; }));
  sup.Stop();
}

TEST(FakeRESTModel, RecordsCallsAndAnswersEmptyUnlessTold) {
  FakeRESTModel m;
  EXPECT_TRUE(m.GlobalDirectoryTree("f", "", -1, false).is_null());
  EXPECT_TRUE(m.PullErrors("f").has_value());
  m.onPullErrors = [](const std::string&) -> base::Result<std::vector<FileError>> {
    return base::Fail(base::NewError("folder is paused"));
  };
  EXPECT_EQ(m.PullErrors("g").error().Text(), "folder is paused");
  m.onCompletion = [](const protocol::DeviceID&, const std::string&) {
    return FolderCompletion{.CompletionPct = 95};
  };
  EXPECT_EQ(m.Completion({}, "f").CompletionPct, 95);
  EXPECT_EQ(m.Count("PullErrors"), 2);
  auto calls = m.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].op, "Completion");
  // The order so far is the tree, PullErrors for f, PullErrors for g, then Completion, so index 2
  // is g.
  EXPECT_EQ(calls[2].folder, "g");
}

}  // namespace
}  // namespace tw::model::testing
