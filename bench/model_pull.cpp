// One 1 GiB file pulled through the file pipeline: planning, two copiers
// (nothing local to copy: every block goes on) and the puller with its
// pending-bytes limit, from a peer in memory that answers each 128 KiB
// request with a fresh copy of the block; a draining finisher closes the
// temporary file. Beside it, the bare work every pulled block needs:
// SHA-256 of 128 KiB and a positioned write into one file. The folder lives
// in a temporary directory removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>

#include "config/wrapper.h"
#include "db/blockmap.h"
#include "db/leveldb_dbinstance.h"
#include "events/events.h"
#include "model/foldermodel.h"
#include "model/progressemitter.h"
#include "model/pullpipeline.h"
#include "model/tempname.h"
#include "model_bench.h"
#include "sha256/sha256.h"

namespace {

using namespace tw;

// Times a pull through the pipeline and, for comparison, a plain loop that verifies and writes the
// same blocks. In the pull, handleFile feeds copyChan, the copiers pass blocks on to pullChan, the
// puller fetches them through the model's onRequest, and finished states reach the finisher by
// finishChan. Shutdown follows the same path: a channel is closed only after the threads that send
// into it have been joined. Both benchmarks read one shared, constant set of blocks and hashes.
constexpr int64_t kFileBytes = int64_t{1} << 30;
// Divides the file size exactly: 2^30 / 131072 = 8192 blocks, with no short one at the end.
constexpr int32_t kBlock = 128 << 10;
// The peer's content repeats this many distinct blocks.
constexpr int kDistinct = 8;

// The peer's blocks and the record that lists them.
struct content {
  // Indexed by offset / kBlock % kDistinct; the hashes in the record follow the same rule.
  std::vector<std::vector<uint8_t>> blocks;
  protocol::FileInfo file;
};

// The model as the pipeline sees it: one folder, one connected peer that
// holds every block and answers from memory.
class pullBenchModel final : public model::FolderModel {
 public:
  // Members are initialised in declaration order, whatever the order here, so me_, dbDir_, clock_
  // and bus_ are ready before the database, wrapper and emitter that use them.
  explicit pullBenchModel(const std::string& path)
      : db_(std::move(*db::Open(dbDir_.path() + "/index"))),
        wrapper_(config::Wrap(dbDir_.path() + "/config.bin", config::New(me_), bus_)),
        finder_(*db_),
        emitter_(clock_, bus_),
        fs_(fs::NewFilesystem(fs::FilesystemTypeBasic, path)) {
    cfg_.ID = "f1";
    cfg_.Path = path;
    // The configuration and fs() hand out the same filesystem object.
    cfg_.cachedFilesystem = fs_;
  }

  const config::FolderConfiguration& cfg1() const { return cfg_; }
  std::shared_ptr<fs::Filesystem> fs() const { return fs_; }
  // Must be set before the first request, since calling an empty std::function throws.
  std::function<std::vector<uint8_t>(int64_t offset)> onRequest;

  config::Wrapper& cfg() override { return *wrapper_; }
  protocol::ShortID shortID() const override { return me_.Short(); }
  // Looks in an index that starts empty and that this model never fills.
  db::BlockFinder& finder() override { return finder_; }
  model::ProgressEmitter& progressEmitter() override { return emitter_; }
  base::Clock& clock() override { return clock_; }
  events::Logger& eventBus() override { return bus_; }
  std::map<std::string, config::FolderConfiguration> folderCfgs() override {
    return {{cfg_.ID, cfg_}};
  }
  // Answers for whatever folder is asked; the name isn't compared with "f1".
  std::optional<config::FolderConfiguration> folderCfg(const std::string&) override { return cfg_; }
  std::shared_ptr<db::FileSet> folderFiles(const std::string&) override { return nullptr; }
  std::shared_ptr<ignore::Matcher> folderIgnores(const std::string&) override { return nullptr; }
  base::Error internalScanFolderSubdirs(const base::Context&, const std::string&,
                                        const std::vector<std::string>&) override {
    return {};
  }
  base::Error internalScanFolderDeleted(const base::Context&, const std::string&,
                                        const std::vector<std::string>&) override {
    return {};
  }
  // No current record, here or in the global lookup below, so the pulled file counts as new.
  std::optional<protocol::FileInfo> CurrentFolderFile(const std::string&,
                                                      const std::string&) override {
    return std::nullopt;
  }
  std::optional<protocol::FileInfo> CurrentGlobalFile(const std::string&,
                                                      const std::string&) override {
    return std::nullopt;
  }
  void updateLocalsFromPulling(const std::string&, std::vector<protocol::FileInfo>) override {}
  void receivedFile(const std::string&, const protocol::FileInfo&) override {}
  // Names the one peer as the source of every block, so requests have a single place to go.
  std::vector<model::Availability> Availability(const std::string&, const protocol::FileInfo&,
                                                const protocol::BlockInfo&) override {
    return {{peer_, false}};
  }
  std::shared_ptr<modelview::Connection> Connection(const protocol::DeviceID&) override {
    return nullptr;
  }
  // Only the offset decides the answer. The hash passed in isn't checked here.
  base::Result<std::vector<uint8_t>> requestGlobal(const base::Context&, const protocol::DeviceID&,
                                                   const std::string&, const std::string&,
                                                   int64_t offset, int32_t,
                                                   std::span<const uint8_t>, uint32_t,
                                                   bool) override {
    return onRequest(offset);
  }

 private:
  const protocol::DeviceID me_ = bench::benchDevice(0x11);
  const protocol::DeviceID peer_ = bench::benchDevice(0x22);
  bench::benchDir dbDir_;
  base::Clock& clock_ = base::RealClock();
  events::Logger bus_{clock_};
  std::unique_ptr<db::Instance> db_;
  std::unique_ptr<config::Wrapper> wrapper_;
  db::BlockFinder finder_;
  model::ProgressEmitter emitter_;
  std::shared_ptr<fs::Filesystem> fs_;
  config::FolderConfiguration cfg_;
};

// Built on the first call and kept until exit. Both benchmarks call it ahead of their loops, which
// keeps generation and hashing out of the measured time.
const content& peerContent() {
  static content c = [] {
    content x;
    // A fixed seed gives the same bytes, and so the same hashes, on each run.
    std::mt19937_64 rng(1);
    std::vector<protocol::BlockHash> hashes;
    for (int i = 0; i < kDistinct; i++) {
      std::vector<uint8_t> b(kBlock);
      for (size_t k = 0; k + 8 <= b.size(); k += 8) {
        uint64_t v = rng();
        std::memcpy(b.data() + k, &v, 8);
      }
      // Hashed before the move below, which leaves b without its contents.
      hashes.emplace_back(sha256::Sum256(b));
      x.blocks.push_back(std::move(b));
    }
    x.file.Name = "big";
    x.file.Size = kFileBytes;
    x.file.Permissions = 0644;
    x.file.Version = x.file.Version.Update(protocol::ShortID{7});
    for (int64_t i = 0; i < kFileBytes / kBlock; i++) {
      protocol::BlockInfo b;
      b.Offset = i * kBlock;
      b.Size = kBlock;
      // Block 9 starts at 1179648 and takes hash 9 % 8 = 1; a request for that offset computes
      // 1179648 / 131072 % 8 = 1 and gets the matching bytes.
      b.Hash = hashes[static_cast<size_t>(i % kDistinct)];
      x.file.Blocks.push_back(b);
    }
    return x;
  }();
  return c;
}

void BM_PullOneGiB(benchmark::State& state) {
  const content& c = peerContent();
  bench::benchDir dir;
  ::mkdir((dir.path() + "/.tarnwick").c_str(), 0755);
  pullBenchModel model(dir.path());
  // Returns by value, so each answer is a new 128 KiB vector. The reference to c stays valid
  // because the content is static.
  model.onRequest = [&c](int64_t offset) {
    return c.blocks[static_cast<size_t>(offset / kBlock % kDistinct)];
  };
  rand::PseudoRandom rng(1);
  model::jobQueue queue(rng);
  model::pullErrorTable errors("f1");
  model::pullPipeline pipe({.model = model,
                            .cfg = model.cfg1(),
                            .fs = model.fs(),
                            .ctx = {},
                            .queue = queue,
                            .errors = errors,
                            .rng = rng,
                            .runner = "bench",
                            .logID = "f1"});

  for (auto _ : state) {
    // New channels for each round, since the previous round closed its own.
    model::copyQueue copyChan;
    model::pullQueue pullChan;
    model::finishQueue finishChan;
    model::dbUpdateQueue dbChan;
    std::vector<std::jthread> copiers;
    for (int i = 0; i < 2; i++) {
      copiers.emplace_back([&] { pipe.copierRoutine(copyChan, pullChan, finishChan); });
    }
    std::jthread puller([&] { pipe.pullerRoutine(pullChan, finishChan); });
    // Stands in for the pipeline's own finisher and only closes the file, which therefore keeps
    // its temporary name. The loop removes it by that name at the end of each round, so the next
    // one starts without it.
    std::jthread finisher([&] {
      while (auto s = finishChan.Recv()) {
        auto [closed, err] = (*s)->finalClose();
        // A state that isn't closed yet is left alone: its error and its deregistration matter
        // only once closed is true.
        if (closed && err) state.SkipWithError(err.Text().c_str());
        if (closed) model.progressEmitter().Deregister(**s);
      }
    });
    queue.Push("big", kFileBytes, {});
    (void)queue.Pop();
    pipe.handleFile(c.file, copyChan, finishChan, dbChan);
    copyChan.Close();
    // Destroying the jthreads joins them. Copiers send to both pullChan and finishChan, so they
    // must be gone before either is closed.
    copiers.clear();
    pullChan.Close();
    // Assigning an empty jthread joins the old one; after this nothing sends to finishChan.
    puller = {};
    finishChan.Close();
    // Waits until the last state is closed, before the errors are read and the temporary file is
    // removed.
    finisher = {};
    queue.Done("big");
    if (!errors.PullErrors().empty()) state.SkipWithError(errors.PullErrors()[0].Err.c_str());
    (void)model.fs()->Remove(model::TempName("big"));
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
// Real time is needed because the work runs on other threads, which the main thread's processor
// time leaves out.
BENCHMARK(BM_PullOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Per block: the verification of the answer and its write at its offset.
void BM_VerifyAndWriteOneGiB(benchmark::State& state) {
  const content& c = peerContent();
  bench::benchDir dir;
  const std::string path = dir.path() + "/big";
  for (auto _ : state) {
    // O_TRUNC makes each round write the file from empty.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    for (const auto& b : c.file.Blocks) {
      // The copy is deliberate: it costs what the peer's fresh answer costs in the pull.
      std::vector<uint8_t> data = c.blocks[static_cast<size_t>(b.Offset / kBlock % kDistinct)];
      auto d = sha256::Sum256(data);
      if (std::memcmp(d.data(), b.Hash.data(), d.size()) != 0) state.SkipWithError("hash");
      // A short write counts as a failure too, not just -1.
      if (::pwrite(fd, data.data(), data.size(), b.Offset) != static_cast<ssize_t>(data.size())) {
        state.SkipWithError("write");
      }
    }
    ::fsync(fd);
    ::close(fd);
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
// Real time includes waiting for the disk in pwrite and fsync.
BENCHMARK(BM_VerifyAndWriteOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
