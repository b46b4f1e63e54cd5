#include "scanner/blockqueue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "fs/testing.h"
#include "logger/logger.h"

namespace tw::scanner {
namespace {

class atomicCounter : public Counter {
 public:
  void Update(int64_t bytes) override { total += bytes; }
  std::atomic<int64_t> total{0};
};

class ParallelHasherTest : public testing::Test {
 protected:
  // Writes a file of n pseudo-random bytes and returns its record as the
  // walk makes it: no blocks, a size that may be stale.
  protocol::FileInfo writeFile(const std::string& name, size_t n) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    dir_.Write(name, data);
    protocol::FileInfo f;
    f.Name = name;
    f.Size = 1;  // stale on purpose: the hasher sets the size it read
    // The modification time as the walk saw it.
    struct stat st {};
    if (::stat((dir_ / name).c_str(), &st) == 0) {
      f.ModifiedS = st.st_mtim.tv_sec;
      f.ModifiedNs = static_cast<int32_t>(st.st_mtim.tv_nsec);
    }
    return f;
  }

  // Each file came out with the blocks HashFile gives it and its own size.
  void expectHashedAsHashFile(std::map<std::string, protocol::FileInfo>& got,
                              const std::map<std::string, size_t>& sizes) {
    for (const auto& [name, n] : sizes) {
      SCOPED_TRACE(name);
      const auto& f = got[name];
      auto want = HashFile({}, *fs_, name, 131072, nullptr, true);
      ASSERT_TRUE(want);
      EXPECT_EQ(f.Blocks, *want);
      EXPECT_EQ(f.Size, static_cast<int64_t>(n));
    }
  }

  fs::testutil::TempDir dir_;
  std::shared_ptr<fs::Filesystem> fs_ = fs::NewFilesystem(fs::FilesystemTypeBasic, dir_.path());
};

TEST_F(ParallelHasherTest, HashesEveryFileAndClosesAfterwards) {
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    auto inbox = std::make_shared<FileQueue>(16);
    auto outbox = std::make_shared<FileQueue>();
    auto done = std::make_shared<Signal>();
    atomicCounter counter;
    std::map<std::string, size_t> sizes;
    for (int i = 0; i < 10; i++) {
      std::string name = "f" + std::to_string(i);
      size_t n = static_cast<size_t>(i) * 70000;
      sizes[name] = n;
      ASSERT_FALSE(inbox->Send(writeFile(name, n)));
    }
    protocol::FileInfo missing;
    missing.Name = "vanished";
    ASSERT_FALSE(inbox->Send(missing));
    inbox->Close();

    parallelHasher pool({}, fs_, workers, outbox, inbox, &counter, done);
    std::map<std::string, protocol::FileInfo> got;
    while (auto f = outbox->Recv()) got[f->Name] = *f;

    ASSERT_EQ(got.size(), sizes.size());  // the vanished file is dropped
    expectHashedAsHashFile(got, sizes);
    int64_t total = 0;
    for (const auto& [name, n] : sizes) total += static_cast<int64_t>(n);
    EXPECT_EQ(counter.total.load(), total);
    EXPECT_TRUE(done->Closed());
  }
}

TEST_F(ParallelHasherTest, SmallFilesAreHashedInABatchAsHashFileWould) {
  auto* disk = fs_->ReadsFrom();
  ASSERT_NE(disk, nullptr);
  if (!disk->ReadSmallFiles({})) GTEST_SKIP() << "this system offers no batch reads";
  struct entry {
    std::string name;
    int64_t size;          // on disk; -1 for none
    int64_t walked;        // as the walk saw it
    int32_t rawBlock;      // the record's block size field
    bool batched;          // hashed here, not left to HashFile
    bool touched = false;  // modified since the walk, to the same size
  };
  const std::vector<entry> table = {
      {"empty", 0, 0, 0, true},
      {"one", 1, 1, 0, true},
      {"page", 4096, 4096, 0, true},
      {"largest", smallFileHasher::kMaxSize, smallFileHasher::kMaxSize, 0, true},
      {"too large", smallFileHasher::kMaxSize + 1, smallFileHasher::kMaxSize + 1, 0, false},
      {"small blocks", 4000, 4000, 1024, true},  // four blocks
      {"shrank since the walk", 100, 200, 0, true},
      {"grew since the walk", 300, 200, 0, false},
      {"touched since the walk", 100, 100, 0, false, true},
      {"vanished", -1, 10, 0, false},
  };
  std::vector<protocol::FileInfo> files;
  for (const auto& e : table) {
    protocol::FileInfo f;
    if (e.size >= 0) f = writeFile(e.name, static_cast<size_t>(e.size));
    f.Name = e.name;
    f.Size = e.walked;
    f.RawBlockSize = e.rawBlock;
    if (e.touched) f.ModifiedNs = (f.ModifiedNs + 1) % 1000000000;
    files.push_back(f);
  }
  smallFileHasher small(disk);
  atomicCounter counter;
  std::vector<uint8_t> hashed;
  small.Hash({}, files, &counter, hashed);
  ASSERT_EQ(hashed.size(), table.size());
  int64_t total = 0;
  for (size_t i = 0; i < table.size(); i++) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(hashed[i] != 0, table[i].batched);
    if (!hashed[i]) {
      EXPECT_TRUE(files[i].Blocks.empty());
      continue;
    }
    auto want = HashFile({}, *fs_, files[i].Name, files[i].BlockSize(), nullptr, true);
    ASSERT_TRUE(want);
    EXPECT_EQ(files[i].Blocks, *want);
    total += table[i].size;
  }
  EXPECT_EQ(counter.total.load(), total);  // once per block, as HashFile counts
}

TEST_F(ParallelHasherTest, GroupsOfSmallLargeAndVanishedFilesComeOutHashed) {
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    auto inbox = std::make_shared<FileGroupQueue>(64);
    auto outbox = std::make_shared<RecordGroups>(64);
    atomicCounter counter;
    std::map<std::string, size_t> sizes;
    int64_t total = 0;
    for (int g = 0; g < 20; g++) {
      std::vector<protocol::FileInfo> group;
      for (int i = 0; i < 5; i++) {
        std::string name = "g" + std::to_string(g) + "f" + std::to_string(i);
        // Mostly small files, with a large one now and then.
        size_t n = (g * 5 + i) % 7 == 0 ? 200000 : static_cast<size_t>(g * 5 + i) * 100;
        sizes[name] = n;
        total += static_cast<int64_t>(n);
        group.push_back(writeFile(name, n));
        group.back().Size = static_cast<int64_t>(n);
      }
      protocol::FileInfo missing;
      missing.Name = "vanished" + std::to_string(g);
      group.push_back(missing);
      ASSERT_FALSE(inbox->Send(std::move(group)));
    }
    inbox->Close();

    parallelHasher pool({}, fs_, workers, outbox, inbox, &counter, nullptr);
    std::map<std::string, protocol::FileInfo> got;
    while (auto g = outbox->Recv({})) {
      for (auto& f : *g) got[f.Name] = std::move(f);
      outbox->Taken(static_cast<int64_t>(g->size()));
    }
    ASSERT_EQ(got.size(), sizes.size());  // the vanished files are dropped
    expectHashedAsHashFile(got, sizes);
    EXPECT_EQ(counter.total.load(), total);
  }
}

TEST_F(ParallelHasherTest, RecordBlockSizeIsUsed) {
  auto inbox = std::make_shared<FileQueue>(1);
  auto outbox = std::make_shared<FileQueue>();
  protocol::FileInfo f = writeFile("big", 600000);
  f.RawBlockSize = 262144;
  ASSERT_FALSE(inbox->Send(f));
  inbox->Close();
  parallelHasher pool({}, fs_, 1, outbox, inbox, nullptr, nullptr);
  auto got = outbox->Recv();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Blocks.size(), 3u);
  EXPECT_EQ(got->Blocks[1].Offset, 262144);
  EXPECT_FALSE(outbox->Recv());
}

TEST_F(ParallelHasherTest, CancelledPoolStopsAndClosesAfterOtherSenders) {
  auto inbox = std::make_shared<FileQueue>(64);
  for (int i = 0; i < 64; i++) ASSERT_FALSE(inbox->Send(writeFile("f" + std::to_string(i), 1000)));
  auto outbox = std::make_shared<FileQueue>();
  auto done = std::make_shared<Signal>();
  auto [ctx, cancel] = base::WithCancel({});
  std::atomic<bool> outboxOpenBeforeClose{false};
  {
    parallelHasher pool(ctx, fs_, 3, outbox, inbox, nullptr, done,
                        [&, o = outbox] { outboxOpenBeforeClose = !o->Closed(); });
    // Take one record so at least one hasher is running, then stop reading.
    ASSERT_TRUE(outbox->Recv());
    cancel();
    // The pool closes its queues on its own; nothing is sent into them after.
    while (outbox->Recv()) {
    }
    EXPECT_FALSE(done->Recv());
  }
  EXPECT_TRUE(outboxOpenBeforeClose.load());
  EXPECT_TRUE(outbox->Closed());
  EXPECT_GT(inbox->Len(), 0u);  // the rest was never taken
}

TEST_F(ParallelHasherTest, DestroyingThePoolStopsBlockedHashers) {
  auto inbox = std::make_shared<FileQueue>(8);
  for (int i = 0; i < 8; i++) ASSERT_FALSE(inbox->Send(writeFile("f" + std::to_string(i), 10)));
  auto outbox = std::make_shared<FileQueue>();
  {
    // Nobody receives: every hasher ends up waiting on the output queue.
    parallelHasher pool({}, fs_, 2, outbox, inbox, nullptr, nullptr);
  }
  EXPECT_TRUE(outbox->Closed());
}

TEST_F(ParallelHasherTest, DirectoryRecordEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The logger writes to standard output; the death test reads stderr.
        logger::DefaultLogger().SetOutput(
            [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
        auto inbox = std::make_shared<FileQueue>(1);
        auto outbox = std::make_shared<FileQueue>();
        protocol::FileInfo d;
        d.Name = "dir";
        d.Type = protocol::FileInfoTypeDirectory;
        (void)inbox->Send(d);
        inbox->Close();
        parallelHasher pool({}, fs_, 1, outbox, inbox, nullptr, nullptr);
        (void)outbox->Recv();
      },
      testing::ExitedWithCode(1), "Bug. Asked to hash a directory or a deleted file.");
}

}  // namespace
}  // namespace tw::scanner
