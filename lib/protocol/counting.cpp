#include "protocol/counting.h"

namespace tw::protocol {

namespace {
std::atomic<int64_t> totalIncoming{0};
std::atomic<int64_t> totalOutgoing{0};
}  // namespace

base::Result<size_t> countingReader::Read(std::span<uint8_t> buf) {
  auto n = r_.Read(buf);
  if (n) {
    tot_.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
    totalIncoming.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
  }
  last_.store(clock_.Now().UnixNanos(), std::memory_order_relaxed);
  return n;
}

base::Error countingWriter::Write(std::span<const uint8_t> buf) {
  // A write in progress counts as recent: the ping sender must not see the
  // stamp of the write before it once the peer already has these bytes.
  last_.store(clock_.Now().UnixNanos(), std::memory_order_relaxed);
  auto err = w_.Write(buf);
  if (!err) {
    tot_.fetch_add(static_cast<int64_t>(buf.size()), std::memory_order_relaxed);
    totalOutgoing.fetch_add(static_cast<int64_t>(buf.size()), std::memory_order_relaxed);
  }
  last_.store(clock_.Now().UnixNanos(), std::memory_order_relaxed);
  return err;
}

std::pair<int64_t, int64_t> TotalInOut() {
  return {totalIncoming.load(std::memory_order_relaxed),
          totalOutgoing.load(std::memory_order_relaxed)};
}

}  // namespace tw::protocol
