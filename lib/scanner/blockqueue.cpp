#include "scanner/blockqueue.h"

#include <algorithm>
#include <iterator>

#include "logger/logger.h"
#include "scanner/debug.h"

namespace tw::scanner {

namespace {

// A hasher tops a group up with those waiting to this many files, so that
// a batch read of small files serves several groups.
constexpr size_t kBatchFiles = 32;

}  // namespace

void smallFileHasher::Hash(const base::Context& ctx, std::span<protocol::FileInfo> files,
                           Counter* counter, std::vector<uint8_t>& hashed) {
  hashed.assign(files.size(), 0);
  if (disk_ == nullptr) return;
  reads_.clear();
  index_.clear();
  size_t bytes = 0;
  for (size_t i = 0; i < files.size(); i++) {
    const int64_t size = files[i].Size;
    if (size < 0 || size > kMaxSize) continue;
    index_.push_back(i);
    bytes += static_cast<size_t>(size);
  }
  if (index_.empty()) return;
  // Each file reads at most the size the walk saw: a file that grew since
  // fills its buffer, differs from its stat and goes to HashFile.
  buf_.resize(bytes);
  size_t at = 0;
  for (size_t i : index_) {
    const auto size = static_cast<size_t>(files[i].Size);
    reads_.push_back({.name = files[i].Name, .buf = std::span(buf_).subspan(at, size)});
    at += size;
  }
  if (!disk_->ReadSmallFiles(reads_)) {
    disk_ = nullptr;
    return;
  }
  for (size_t k = 0; k < reads_.size(); k++) {
    const auto& r = reads_[k];
    protocol::FileInfo& f = files[index_[k]];
    // The walk's stat stands in for HashFile's stat before the read: the
    // file is taken when it was read whole and still has the modification
    // time the walk saw, so that it cannot have changed since the walk
    // looked at it, let alone during the read.
    if (!r.ok || r.n != static_cast<size_t>(r.after.size) || r.after.modSec != f.ModifiedS ||
        static_cast<int64_t>(r.after.modNsec) != f.ModifiedNs) {
      continue;
    }
    auto blocks = Blocks(ctx, r.buf.first(r.n), f.BlockSize(), counter, true);
    if (!blocks) continue;  // cancelled: HashFile finds it so too
    f.Blocks = std::move(*blocks);
    hashed[index_[k]] = 1;
  }
}

parallelHasher::parallelHasher(const base::Context& ctx, std::shared_ptr<fs::Filesystem> fs,
                               int workers, std::shared_ptr<FileQueue> outbox,
                               std::shared_ptr<FileQueue> inbox, Counter* counter,
                               std::shared_ptr<Signal> done, std::function<void()> beforeClose)
    : parallelHasher(ctx, std::move(fs), workers, std::move(outbox), nullptr, std::move(inbox),
                     nullptr, counter, std::move(done), std::move(beforeClose), nullptr) {}

parallelHasher::parallelHasher(const base::Context& ctx, std::shared_ptr<fs::Filesystem> fs,
                               int workers, std::shared_ptr<RecordGroups> outbox,
                               std::shared_ptr<FileGroupQueue> inbox, Counter* counter,
                               std::shared_ptr<Signal> done, std::function<void()> beforeClose,
                               std::shared_ptr<Signal> holdUntil)
    : parallelHasher(ctx, std::move(fs), workers, nullptr, std::move(outbox), nullptr,
                     std::move(inbox), counter, std::move(done), std::move(beforeClose),
                     std::move(holdUntil)) {}

parallelHasher::parallelHasher(const base::Context& ctx, std::shared_ptr<fs::Filesystem> fs,
                               int workers, std::shared_ptr<FileQueue> outbox,
                               std::shared_ptr<RecordGroups> groupOutbox,
                               std::shared_ptr<FileQueue> inbox,
                               std::shared_ptr<FileGroupQueue> groupInbox, Counter* counter,
                               std::shared_ptr<Signal> done, std::function<void()> beforeClose,
                               std::shared_ptr<Signal> holdUntil)
    : fs_(std::move(fs)),
      disk_(fs_->ReadsFrom()),
      outbox_(std::move(outbox)),
      groupOutbox_(std::move(groupOutbox)),
      inbox_(std::move(inbox)),
      groupInbox_(std::move(groupInbox)),
      counter_(counter),
      done_(std::move(done)),
      beforeClose_(std::move(beforeClose)),
      holdUntil_(std::move(holdUntil)) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  workers = std::max(workers, 1);
  holdBlocks_ = std::max(kHoldBlocks / static_cast<size_t>(workers), kHoldBlocksMin);
  running_.Add(workers);
  workers_.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; i++) workers_.emplace_back([this] { hashFiles(); });
  closer_ = std::jthread([this] { closeWhenDone(); });
}

parallelHasher::~parallelHasher() {
  cancel_();
  if (closer_.joinable()) closer_.join();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void parallelHasher::hashFiles() {
  // One record at a time to a record queue, as they come.
  const size_t groupRecords = groupOutbox_ ? kGroupRecords : 1;
  std::vector<protocol::FileInfo> group;
  size_t groupBlocks = 0;
  bool holding = holdUntil_ != nullptr;
  taken t{.small = smallFileHasher(disk_)};
  bool hashed = false;
  for (;;) {
    if (ctx_.Done()) break;
    if (holding && holdUntil_->Closed()) {
      holding = false;
      if (release(group)) break;
      groupBlocks = 0;
    }
    auto rec = nextFile(t, false, hashed);
    if (!rec) {
      // Nothing to hash now: what is done goes on before this thread sleeps.
      if (!holding && !group.empty() && handOn(group)) break;
      if (!holding) groupBlocks = 0;
      rec = nextFile(t, true, hashed);
      if (!rec) break;  // closed and drained, or cancelled
    }
    protocol::FileInfo& f = *rec;
    if (f.IsDirectory() || f.IsDeleted()) {
      l().Fatalf("Bug. Asked to hash a directory or a deleted file.");
    }

    if (!hashed) {
      auto blocks = HashFile(ctx_, *fs_, f.Name, f.BlockSize(), counter_, true);
      if (!blocks) {
        l().Debugf("hash error: {} {}", f.Name, blocks.error());
        continue;
      }
      f.Blocks = std::move(*blocks);
    }
    // The size seen by the walk may differ from what was read.
    int64_t size = 0;
    for (const auto& b : f.Blocks) size += b.Size;
    f.Size = size;

    groupBlocks += f.Blocks.size();
    group.push_back(std::move(f));
    if (holding) {
      if (groupBlocks < holdBlocks_) continue;
      holding = false;
      if (release(group)) break;
      groupBlocks = 0;
    } else if (group.size() >= groupRecords || groupBlocks >= kGroupBlocks) {
      if (handOn(group)) break;
      groupBlocks = 0;
    }
  }
  // Held records leave once they may; otherwise the group is empty unless
  // the walk was cancelled.
  if (holding && !ctx_.Done()) (void)release(group);
  running_.Done();
}

std::optional<protocol::FileInfo> parallelHasher::nextFile(taken& t, bool wait, bool& hashed) {
  hashed = false;
  if (inbox_) {
    if (!wait) return inbox_->TryRecv();
    auto rec = inbox_->Recv(ctx_);
    if (!rec) return std::nullopt;
    return std::move(*rec);
  }
  while (t.next >= t.files.size()) {
    if (wait) {
      auto g = groupInbox_->Recv(ctx_);
      if (!g) return std::nullopt;
      takeGroups(t, std::move(*g));
    } else {
      auto g = groupInbox_->TryRecv();
      if (!g) return std::nullopt;
      takeGroups(t, std::move(*g));
    }
  }
  hashed = t.hashed[t.next] != 0;
  return std::move(t.files[t.next++]);
}

void parallelHasher::takeGroups(taken& t, std::vector<protocol::FileInfo> group) {
  t.files = std::move(group);
  t.next = 0;
  // Only files waiting already, so that no hasher waits for a batch to
  // fill, and only while every file taken is small: a large one keeps its
  // hasher busy, and what waits behind it is for the other hashers.
  auto small = [](const protocol::FileInfo& f) { return f.Size <= smallFileHasher::kMaxSize; };
  bool allSmall = std::all_of(t.files.begin(), t.files.end(), small);
  while (disk_ != nullptr && allSmall && t.files.size() < kBatchFiles) {
    auto more = groupInbox_->TryRecv();
    if (!more) break;
    allSmall = std::all_of(more->begin(), more->end(), small);
    std::move(more->begin(), more->end(), std::back_inserter(t.files));
  }
  t.small.Hash(ctx_, t.files, counter_, t.hashed);
}

base::Error parallelHasher::release(std::vector<protocol::FileInfo>& held) {
  base::Select(holdUntil_->OnRecv(), ctx_.OnDone());
  if (ctx_.Done()) return ctx_.Err();
  std::vector<protocol::FileInfo> group;
  size_t groupBlocks = 0;
  for (auto& f : held) {
    groupBlocks += f.Blocks.size();
    group.push_back(std::move(f));
    if (groupBlocks >= kGroupBlocks) {
      if (auto err = handOn(group)) return err;
      groupBlocks = 0;
    }
  }
  held.clear();
  if (!group.empty()) return handOn(group);
  return {};
}

base::Error parallelHasher::handOn(std::vector<protocol::FileInfo>& group) {
  base::Error err;
  if (groupOutbox_) {
    err = groupOutbox_->Send(std::move(group), ctx_);
  } else {
    for (auto& f : group) {
      if ((err = outbox_->Send(std::move(f), ctx_))) break;
    }
  }
  group.clear();
  if (err == base::ErrChanClosed) base::Bug("scanner: hashed record sent to a closed queue");
  return err;
}

void parallelHasher::closeWhenDone() {
  running_.Wait();
  if (beforeClose_) beforeClose_();
  // The end of hashing is reported once the receiver has every record.
  if (done_ && groupOutbox_) base::Select(groupOutbox_->OnAllTaken(), ctx_.OnDone());
  if (done_) done_->Close();
  if (outbox_) outbox_->Close();
  if (groupOutbox_) groupOutbox_->Close();
}

}  // namespace tw::scanner
