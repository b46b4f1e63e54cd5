#include "model/indexsender.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/select.h"
#include "model/debug.h"

namespace tw::model {

namespace {

// Writes the exit line on every way out of a sender.
class exitLine {
 public:
  exitLine(const indexSender& s, const std::string& device, const std::string& at)
      : s_(s), device_(device), at_(at) {}
  ~exitLine() {
    l().Debugf("Exiting sendIndexes for {} to {} at {}: {}", s_.folder, device_, at_,
               err ? err.Text() : std::string("<nil>"));
  }
  exitLine(const exitLine&) = delete;
  exitLine& operator=(const exitLine&) = delete;

  base::Error err;

 private:
  const indexSender& s_;
  const std::string& device_;
  const std::string& at_;
};

}  // namespace

sendResult sendIndexTo(int64_t from, modelview::Connection& conn, const std::string& folder,
                       db::FileSet& files, bool dropSymlinks) {
  std::vector<protocol::FileInfo> batch;
  batch.reserve(kIndexBatchRecords);
  int64_t batchSizeBytes = 0;
  bool initial = from == 0;
  int64_t last = from;
  base::Error err;

  auto send = [&](std::string_view label) {
    size_t n = batch.size();
    err =
        initial ? conn.Index(folder, std::move(batch)) : conn.IndexUpdate(folder, std::move(batch));
    if (err) return false;
    l().Debugf("Sending indexes for {} to {} at {}: {} files (<{} bytes) ({})", folder, conn.ID(),
               conn.String(), n, batchSizeBytes, label);
    initial = false;
    batch.clear();
    batch.reserve(kIndexBatchRecords);
    batchSizeBytes = 0;
    return true;
  };

  // A negative start (a peer's nonsense) would walk from a key past every
  // record and find nothing, again and again; it holds as little as 0.
  files.WithHaveSequence(std::max<int64_t>(from, 0) + 1, [&](db::FileIntf fi) {
    if (batch.size() >= kIndexBatchRecords || batchSizeBytes > kIndexBatchBytes) {
      if (!send(initial ? "initial index" : "batched update")) return false;
    }
    protocol::FileInfo* f = fi.Full();
    if (f == nullptr) base::Bug("sequence walk gave a truncated record");
    last = f->Sequence;
    if (dropSymlinks && f->IsSymlink()) return true;
    batchSizeBytes += static_cast<int64_t>(f->ProtoSize());
    batch.push_back(std::move(*f));
    return true;
  });
  if (err) return {from, err};

  if (initial) {
    send("small initial index");
  } else if (!batch.empty()) {
    send("last batch");
  }
  return {last, err};
}

void sendIndexes(const indexSender& s) {
  modelview::Connection& conn = *s.conn;
  const std::string device = conn.ID().String();
  const std::string at = conn.String();
  l().Debugf("Starting sendIndexes for {} to {} at {} (slv={})", s.folder, device, at,
             s.startSequence);
  exitLine exit(s, device, at);
  auto stopped = [&] {
    l().Debugf("SendInexes receive closer signal  {} to {} conn: {}", s.folder, device, at);
  };

  if (base::Select(s.stop.Context().OnDone(), s.ready.Context().OnDone()) == 0) {
    stopped();
    return;
  }
  sendResult r = sendIndexTo(s.startSequence, conn, s.folder, *s.files, s.dropSymlinks);

  // Subscribed only now: every cycle compares sequences before it waits, so
  // a change made during the first send is not missed.
  auto sub = s.bus->Subscribe(events::kLocalIndexUpdated | events::kDeviceDisconnected);
  while (!r.err) {
    if (conn.Closed()) break;
    if (s.stop.Raised()) {
      stopped();
      break;
    }
    if (s.files->Sequence(protocol::LocalDeviceID) <= r.sent) {
      // The stop signal wakes the wait too: stopped senders end at once
      // instead of holding their thread until the next event.
      base::Timer timeout = s.clock->NewTimer(kIndexSenderMaxWait);
      events::Event ev;
      bool ok = false;
      base::Select(s.stop.Context().OnDone(), sub->C().OnRecv(&ev, &ok), timeout.C().OnRecv());
      continue;
    }
    r = sendIndexTo(r.sent, conn, s.folder, *s.files, s.dropSymlinks);
    s.clock->Sleep(kIndexSenderPause, s.stop.Context());
  }
  s.bus->Unsubscribe(sub);
  exit.err = r.err;
}

}  // namespace tw::model
