// Tests only: a send-receive (or receive-only) runner on the pipeline
// fixture's folder "f1", counted as scanned, with a versioner the test may set, and sinks that
// take what the handlers send on the database update and scan queues.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ignore/ignore.h"
#include "model/folder_recvonly.h"
#include "model/folder_sendrecv.h"
#include "model/pullpipeline_testing.h"
#include "versioner/versioner.h"

namespace tw::model::testing {

class testSendReceive final : public sendReceiveFolder {
 public:
  testSendReceive(FolderModel& m, config::FolderConfiguration c,
                  std::shared_ptr<versioner::Versioner> v, std::shared_ptr<fs::Filesystem> f)
      : sendReceiveFolder(m, std::move(c), std::move(v), std::move(f)) {
    markInitialScanDoneForTesting();
  }
  ~testSendReceive() override { stopPullScanners(); }
};

class testReceiveOnly final : public receiveOnlyFolder {
 public:
  testReceiveOnly(FolderModel& m, config::FolderConfiguration c,
                  std::shared_ptr<versioner::Versioner> v, std::shared_ptr<fs::Filesystem> f)
      : receiveOnlyFolder(m, std::move(c), std::move(v), std::move(f)) {
    markInitialScanDoneForTesting();
  }
  ~testReceiveOnly() override { stopPullScanners(); }
};

// Moves archived files below "versions/" of the folder (a failure can be
// set), and lists what it archived.
class moveVersioner final : public versioner::Versioner {
 public:
  explicit moveVersioner(std::shared_ptr<fs::Filesystem> fs) : fs_(std::move(fs)) {}
  base::Error Archive(std::string_view path) override {
    if (fail) return fail;
    if (auto st = fs_->Lstat(path); !st) return {};
    if (auto err = fs_->MkdirAll("versions", 0755)) return err;
    std::string flat(path);
    std::replace(flat.begin(), flat.end(), '/', '_');
    const std::string to = "versions/" + flat;
    if (auto err = fs_->Rename(path, to)) return err;
    archived.emplace_back(path);
    return {};
  }
  std::vector<std::string> archived;
  base::Error fail;

 private:
  std::shared_ptr<fs::Filesystem> fs_;
};

// Drains a database update queue and a scan queue on threads of their own.
struct queueSinks {
  dbUpdateQueue db{0};
  scanQueue scan{0};
  std::vector<dbUpdateJob> jobs;
  std::vector<std::string> scans;
  std::thread jobThread{[this] {
    while (auto j = db.Recv()) jobs.push_back(std::move(*j));
  }};
  std::thread scanThread{[this] {
    while (auto s = scan.Recv()) scans.push_back(std::move(*s));
  }};

  // Closes both queues; what was sent is in jobs and scans afterwards.
  void Close() {
    if (!jobThread.joinable()) return;
    db.Close();
    scan.Close();
    jobThread.join();
    scanThread.join();
  }
  ~queueSinks() { Close(); }
  // "<kind> <name>" of each job.
  std::vector<std::string> Jobs() {
    Close();
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(std::to_string(j.jobType) + " " + j.file.Name);
    return out;
  }
};

class SendReceiveFixture : public PipelineFixture {
 protected:
  SendReceiveFixture() { cfg.MaxConflicts = 10; }

  // The runner's own, unlike the fixture's pipeline.
  std::string PullError(const std::string& name) {
    for (const auto& e : runner->PullErrors()) {
      if (e.Path == name) return e.Err;
    }
    return {};
  }
  bool InProgress(const std::string& name) {
    auto p = runner->queue().Jobs().Progress;
    return std::find(p.begin(), p.end(), name) != p.end();
  }
  // The runner over the configuration as the test left it (receive-only
  // when the test says so).
  sendReceiveFolder& Runner(std::shared_ptr<versioner::Versioner> v = nullptr) {
    model.AddFolder(cfg, set, ignores);
    auto c = cfg;
    c.Copiers = effectiveCopiers(c.Copiers);
    c.PullerMaxPendingKiB = effectivePullerMaxPendingKiB(c.PullerMaxPendingKiB);
    runner.reset();
    if (receiveOnly) {
      runner = std::make_unique<testReceiveOnly>(model, c, std::move(v), disk);
    } else {
      runner = std::make_unique<testSendReceive>(model, c, std::move(v), disk);
    }
    return *runner;
  }
  std::shared_ptr<moveVersioner> Versioner() { return std::make_shared<moveVersioner>(disk); }
  void Ignore(const std::string& patterns) {
    ignores = ignore::New(disk);
    protocol::testing::BytesReader r(std::vector<uint8_t>(patterns.begin(), patterns.end()));
    ASSERT_FALSE(ignores->Parse(r, ".tarnwick/ignoreList"));
  }

  // Sets the file's mode and time on disk to the record's.
  void Settle(const protocol::FileInfo& f) {
    ASSERT_FALSE(disk->Chmod(f.Name, f.Permissions & 0777));
    ASSERT_FALSE(disk->Chtimes(f.Name, f.ModTime(), f.ModTime()));
  }
  // A file on disk with the local record that describes it exactly.
  protocol::FileInfo Known(const std::string& name, const Bytes& content) {
    OnDisk(name, content);
    auto f = Local(name, content);
    Settle(f);
    return f;
  }
  // A local directory record, and the directory with its mode and time.
  protocol::FileInfo KnownDir(const std::string& name, uint32_t perm = 0755) {
    (void)disk->MkdirAll(name, 0755);
    protocol::FileInfo d;
    d.Name = name;
    d.Type = protocol::FileInfoTypeDirectory;
    d.Permissions = perm;
    d.ModifiedS = 1700000000;
    d.Version = protocol::Vector().Update(model.myShortID);
    set->Update(protocol::LocalDeviceID, {d});
    (void)disk->Chmod(name, perm);
    return d;
  }
  // A peer's record of a directory, link or deletion.
  static protocol::FileInfo Dir(const std::string& name, uint32_t perm = 0755) {
    protocol::FileInfo d;
    d.Name = name;
    d.Type = protocol::FileInfoTypeDirectory;
    d.Permissions = perm;
    d.ModifiedS = 1600000000;
    d.ModifiedNs = 5;
    d.Version = protocol::Vector().Update(protocol::ShortID{0x77});
    return d;
  }
  static protocol::FileInfo Link(const std::string& name, const std::string& target) {
    protocol::FileInfo d = Dir(name);
    d.Type = protocol::FileInfoTypeSymlink;
    d.SymlinkTarget = target;
    return d;
  }
  // The peer's deletion of a local record: its successor, deleted.
  protocol::FileInfo Deletion(const protocol::FileInfo& local) {
    protocol::FileInfo d = local;
    d.Deleted = true;
    d.Blocks.clear();
    d.Size = 0;
    d.ModifiedBy = protocol::ShortID{0x77};
    d.Version = local.Version.Update(protocol::ShortID{0x77});
    return d;
  }
  uint32_t ModeOf(const std::string& name) {
    auto st = disk->Lstat(name);
    return st ? (*st)->Mode() : 0;
  }

  std::shared_ptr<ignore::Matcher> ignores;
  bool receiveOnly = false;  // the kind Runner makes
  std::unique_ptr<sendReceiveFolder> runner;
};

}  // namespace tw::model::testing
