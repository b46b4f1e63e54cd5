#include "scanner/blockqueue.h"

#include "logger/logger.h"
#include "scanner/debug.h"

namespace tw::scanner {

parallelHasher::parallelHasher(const base::Context& ctx, std::shared_ptr<fs::Filesystem> fs,
                               int workers, std::shared_ptr<FileQueue> outbox,
                               std::shared_ptr<FileQueue> inbox, Counter* counter,
                               std::shared_ptr<Signal> done, std::function<void()> beforeClose)
    : fs_(std::move(fs)),
      outbox_(std::move(outbox)),
      inbox_(std::move(inbox)),
      counter_(counter),
      done_(std::move(done)),
      beforeClose_(std::move(beforeClose)) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  workers = std::max(workers, 1);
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
  for (;;) {
    if (ctx_.Done()) break;
    auto rec = inbox_->Recv(ctx_);
    if (!rec) break;  // closed and drained, or cancelled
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

    base::Error err = outbox_->Send(std::move(f), ctx_);
    if (err == base::ErrChanClosed) base::Bug("scanner: hashed record sent to a closed queue");
    if (err) break;
  }
  running_.Done();
}

void parallelHasher::closeWhenDone() {
  running_.Wait();
  if (beforeClose_) beforeClose_();
  if (done_) done_->Close();
  outbox_->Close();
}

}  // namespace tw::scanner
