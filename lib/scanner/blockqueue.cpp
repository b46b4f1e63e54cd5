#include "scanner/blockqueue.h"

#include "logger/logger.h"
#include "scanner/debug.h"

namespace tw::scanner {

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
  std::vector<protocol::FileInfo> taken;
  size_t next = 0;
  for (;;) {
    if (ctx_.Done()) break;
    if (holding && holdUntil_->Closed()) {
      holding = false;
      if (release(group)) break;
      groupBlocks = 0;
    }
    auto rec = nextFile(taken, next, false);
    if (!rec) {
      // Nothing to hash now: what is done goes on before this thread sleeps.
      if (!holding && !group.empty() && handOn(group)) break;
      if (!holding) groupBlocks = 0;
      rec = nextFile(taken, next, true);
      if (!rec) break;  // closed and drained, or cancelled
    }
    protocol::FileInfo& f = *rec;
    if (f.IsDirectory() || f.IsDeleted()) {
      l().Fatalf("Bug. Asked to hash a directory or a deleted file.");
    }

    auto blocks = HashFile(ctx_, *fs_, f.Name, f.BlockSize(), counter_, true);
    if (!blocks) {
      l().Debugf("hash error: {} {}", f.Name, blocks.error());
      continue;
    }
    // The size seen by the walk may differ from what was read.
    int64_t size = 0;
    for (const auto& b : *blocks) size += b.Size;
    f.Blocks = std::move(*blocks);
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

std::optional<protocol::FileInfo> parallelHasher::nextFile(std::vector<protocol::FileInfo>& taken,
                                                           size_t& next, bool wait) {
  if (inbox_) {
    if (!wait) return inbox_->TryRecv();
    auto rec = inbox_->Recv(ctx_);
    if (!rec) return std::nullopt;
    return std::move(*rec);
  }
  while (next >= taken.size()) {
    if (wait) {
      auto g = groupInbox_->Recv(ctx_);
      if (!g) return std::nullopt;
      taken = std::move(*g);
    } else {
      auto g = groupInbox_->TryRecv();
      if (!g) return std::nullopt;
      taken = std::move(*g);
    }
    next = 0;
  }
  return std::move(taken[next++]);
}

base::Error parallelHasher::release(std::vector<protocol::FileInfo>& held) {
  base::Select(holdUntil_->OnRecv(), ctx_.OnDone());
  if (ctx_.Done()) return ctx_.Err();
  std::vector<protocol::FileInfo> group;
  size_t groupBlocks = 0;
  for (auto& f : held) {
    groupBlocks += f.Blocks.size();
    group.push_back(std::move(f));
    if (group.size() >= kGroupRecords || groupBlocks >= kGroupBlocks) {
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
