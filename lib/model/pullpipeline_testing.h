// Tests only: a file pipeline on a temporary folder "f1" below an
// error-injecting filesystem, with a fake model over a real index database
// (so the block map answers), a progress emitter, a job queue, a pull error
// table, a seeded generator and its own device-activity table. Verbs make
// records from content, put them on disk and in the index, and plan them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/wrapper.h"
#include "db/leveldb_dbinstance.h"
#include "db/set.h"
#include "fs/faultfs.h"
#include "fs/forwarding.h"
#include "fs/testing.h"
#include "model/fake_foldermodel.h"
#include "model/model_testing.h"
#include "model/progressemitter.h"
#include "model/pullpipeline.h"
#include "model/tempname.h"
#include "protocol/testing.h"
#include "scanner/blocks.h"

namespace tw::model::testing {

using Bytes = std::vector<uint8_t>;

inline const base::Error kInjected = base::NewError("injected");
inline constexpr int32_t kBlock = 131072;

inline Bytes randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(gen());
  return b;
}

// A filesystem whose free space the test sets; everything else passes on.
class usageFS final : public fs::ForwardingFilesystem {
 public:
  explicit usageFS(std::shared_ptr<fs::Filesystem> next) : ForwardingFilesystem(std::move(next)) {}
  base::Result<fs::Usage> Usage(std::string_view name) override {
    if (free) return fs::Usage{*free, *free * 2};
    return ForwardingFilesystem::Usage(name);
  }
  std::optional<int64_t> free;  // set before use; none: the disk's
};

class PipelineFixture : public ::testing::Test {
 protected:
  PipelineFixture() {
    std::filesystem::create_directories(dir / "f1/.tarnwick");
    cfg = Folder("f1", faults);
    set = db::NewFileSet("f1", faults, *db);
    model.AddFolder(cfg, set);
    model.emitter = &emitter;
  }

  // A folder configuration rooted below the test directory on fsys.
  config::FolderConfiguration Folder(const std::string& id, std::shared_ptr<fs::Filesystem> fsys) {
    config::FolderConfiguration f;
    f.ID = id;
    f.Path = dir / id;
    f.cachedFilesystem = std::move(fsys);
    return f;
  }

  // The pipeline over the configuration as the test left it.
  pullPipeline& Pipeline(base::Context ctx = {}) {
    model.AddFolder(cfg, set);
    pipe = std::make_unique<pullPipeline>(pullPipeline::Params{
        .model = model,
        .cfg = cfg,
        .fs = disk,
        .ctx = std::move(ctx),
        .queue = queue,
        .errors = errors,
        .rng = rng,
        .runner = "sendReceiveFolder/f1@0x1",
        .logID = "f1",
        .activity = activity,
    });
    return *pipe;
  }

  // A peer's record of content: blocks of blockSize with weak hashes
  // (unless told not to), offsets from 0, the peer's version.
  static protocol::FileInfo Record(const std::string& name, const Bytes& content,
                                   int32_t blockSize = kBlock, bool weak = true) {
    protocol::FileInfo f;
    f.Name = name;
    f.Size = static_cast<int64_t>(content.size());
    f.Permissions = 0644;
    f.ModifiedS = 1700000000;
    f.ModifiedNs = 123456789;
    f.RawBlockSize = blockSize == kBlock ? 0 : blockSize;
    f.Version = f.Version.Update(protocol::ShortID{0x77});
    protocol::testing::BytesReader r(content);
    f.Blocks =
        *scanner::Blocks({}, r, blockSize, static_cast<int64_t>(content.size()), nullptr, weak);
    if (content.empty()) f.Blocks.clear();
    return f;
  }

  // Puts content at the folder-relative name.
  void OnDisk(const std::string& name, const Bytes& content) {
    dir.Write("f1/" + name, std::string(content.begin(), content.end()));
  }
  Bytes ReadDisk(const std::string& name) {
    std::string s = dir.Read("f1/" + name);
    return Bytes(s.begin(), s.end());
  }
  bool Exists(const std::string& name) { return dir.Exists("f1/" + name); }
  // Records content as the local device's version of name.
  protocol::FileInfo Local(const std::string& name, const Bytes& content, int32_t bs = kBlock) {
    auto f = Record(name, content, bs);
    f.Version = protocol::Vector().Update(model.myShortID);
    set->Update(protocol::LocalDeviceID, {f});
    return f;
  }

  // Runs handleFile with queues that never make it wait; what it sent is
  // in the queues afterwards.
  struct Planned {
    std::optional<copyBlocksState> copy;
    std::optional<dbUpdateJob> job;
  };
  Planned Plan(protocol::FileInfo f) {
    queue.Push(f.Name, f.Size, f.ModTime());
    EXPECT_EQ(queue.Pop(), f.Name);
    copyQueue copyChan(1);
    finishQueue finishChan(1);
    dbUpdateQueue dbChan(1);
    pipe->handleFile(std::move(f), copyChan, finishChan, dbChan);
    EXPECT_FALSE(finishChan.TryRecv().has_value()) << "planning never finishes a file";
    return {copyChan.TryRecv(), dbChan.TryRecv()};
  }
  // Records item events afresh (Items stops the recording).
  void NewEvents() { itemRec = itemEvents(); }
  std::unique_ptr<EventRecorder> itemEvents() {
    return std::make_unique<EventRecorder>(model.eventBus(),
                                           events::kItemStarted | events::kItemFinished);
  }
  bool InProgress(const std::string& name) {
    auto p = queue.Jobs().Progress;
    return std::find(p.begin(), p.end(), name) != p.end();
  }
  std::string PullError(const std::string& name) {
    for (const auto& e : errors.PullErrors()) {
      if (e.Path == name) return e.Err;
    }
    return {};
  }
  // The item events of one name, as "<kind> <action> <error>".
  std::vector<std::string> Items(const std::string& name) {
    itemRec->Stop();
    std::vector<std::string> out;
    for (auto kind : {events::kItemStarted, events::kItemFinished}) {
      for (const auto& d : itemRec->Data(kind)) {
        if (d.at("item") != name) continue;
        EXPECT_EQ(d.at("folder"), "f1");
        EXPECT_EQ(d.at("type"), "file");
        std::string s = kind == events::kItemStarted ? "started " : "finished ";
        s += d.at("action").get<std::string>();
        if (kind == events::kItemFinished) {
          s += d.at("error").is_null() ? " -" : " " + d.at("error").get<std::string>();
        }
        out.push_back(s);
      }
    }
    return out;
  }

  LogCapture log;  // first in, last out: threads may log until the end
  fs::testutil::TempDir dir;
  base::FakeClock clock;
  std::unique_ptr<db::Instance> db = std::move(*db::Open(dir / "index"));
  std::unique_ptr<config::Wrapper> wrapper = config::Wrap("unused", config::New({}));
  FakeFolderModel model{*wrapper, clock, db.get()};
  ProgressEmitter emitter{clock, model.eventBus()};
  std::unique_ptr<EventRecorder> itemRec = itemEvents();
  std::shared_ptr<fs::testutil::FaultFS> faults = std::make_shared<fs::testutil::FaultFS>(
      fs::NewFilesystem(fs::FilesystemTypeBasic, dir / "f1"));
  std::shared_ptr<usageFS> disk = std::make_shared<usageFS>(faults);
  config::FolderConfiguration cfg;
  std::shared_ptr<db::FileSet> set;
  rand::PseudoRandom rng{42};
  jobQueue queue{rng};
  pullErrorTable errors{"f1"};
  deviceActivity activity;
  std::unique_ptr<pullPipeline> pipe;
};

}  // namespace tw::model::testing
