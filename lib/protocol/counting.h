// Counting streams: every protocol connection reads and writes through them,
// so the connection knows its byte totals and when it last read and wrote
// (its keep-alive rests on that), and the process knows its totals. The
// wrapped stream and the clock are borrowed and must outlive the wrapper.
// One reader (writer) thread at a time; the totals and times are read
// atomically from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/clock.h"
#include "base/io.h"
#include "base/time.h"

namespace tw::protocol {

class countingReader final : public base::Reader {
 public:
  countingReader(base::Reader& r, base::Clock& clock) : r_(r), clock_(clock) {}
  countingReader(const countingReader&) = delete;
  countingReader& operator=(const countingReader&) = delete;

  // The wrapped Read, unchanged; every call renews Last, a failed one too.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  int64_t Tot() const { return tot_.load(std::memory_order_relaxed); }
  // The Unix epoch before the first read.
  base::Time Last() const { return base::Time::UnixNano(last_.load(std::memory_order_relaxed)); }

 private:
  base::Reader& r_;
  base::Clock& clock_;
  std::atomic<int64_t> tot_{0};
  std::atomic<int64_t> last_{0};  // Unix nanoseconds
};

class countingWriter final : public base::Writer {
 public:
  countingWriter(base::Writer& w, base::Clock& clock) : w_(w), clock_(clock) {}
  countingWriter(const countingWriter&) = delete;
  countingWriter& operator=(const countingWriter&) = delete;

  // The wrapped Write, unchanged. A Writer writes all or fails, so a failed
  // write counts no bytes; every call renews Last, at its start and its end.
  base::Error Write(std::span<const uint8_t> buf) override;
  int64_t Tot() const { return tot_.load(std::memory_order_relaxed); }
  base::Time Last() const { return base::Time::UnixNano(last_.load(std::memory_order_relaxed)); }

 private:
  base::Writer& w_;
  base::Clock& clock_;
  std::atomic<int64_t> tot_{0};
  std::atomic<int64_t> last_{0};
};

// Bytes read and written by all counting streams of the process: incoming
// first.
std::pair<int64_t, int64_t> TotalInOut();

}  // namespace tw::protocol
