/*
 * Backs the pool template with its non-inline parts: the length check, the reporting thread, the
 * counter text and the two shared pools. String is defined here, so a further element type needs
 * its own instantiation line below.
 */
#include "protocol/bufferpool.h"

#include <fmt/core.h>

#include "protocol/debug.h"

namespace tw::protocol {

void Buffer::resize(size_t n) {
  if (n > cap_) base::Bug("protocol: buffer resized beyond its capacity");
  len_ = n;
}

namespace internal {

std::jthread startDrain(base::Clock& clock, const base::Context& ctx,
                        std::function<std::string()> report) {
  // ctx is copied into the thread, but the clock is borrowed and must outlive it.
  return std::jthread([&clock, ctx, report = std::move(report)] {
    constexpr base::Duration kInterval = base::Seconds(10);
    while (clock.Sleep(kInterval, ctx)) l().Debugf("{}", report());
  });
}

}  // namespace internal

template <typename B>
std::string bufferPool<B>::String() const {
  return fmt::format("BufferPool@{}{{G\u00b7{} P\u00b7{} H\u00b7{} <\u00b7{} M\u00b7{}}}", name_,
                     gets_.load(), puts_.load(), hits_.load(), less_.load(), misses_.load());
}

template class bufferPool<Buffer>;
template class bufferPool<std::vector<uint8_t>>;

// Built on first call, which also starts its reporting thread.
bufferPool<Buffer>& buffers() {
  static bufferPool<Buffer> p("protocol.buffers", kBuffersMinSize, base::RealClock());
  return p;
}

bufferPool<std::vector<uint8_t>>& pool() {
  static bufferPool<std::vector<uint8_t>> p("protocol.pool", kPoolMinSize, base::RealClock());
  return p;
}

}  // namespace tw::protocol
