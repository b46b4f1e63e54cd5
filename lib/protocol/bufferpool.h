// Named pools of byte buffers that count their use: frame buffers
// ("protocol.buffers") and requested-block buffers ("protocol.pool"). A
// buffer belongs to one task between get and put. The pools live for the
// process; each reports its counters every 10 seconds through the debug
// facility from a thread of its own. Safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "sync/sync.h"

namespace tw::protocol {

// A byte buffer whose length moves within its capacity without clearing
// bytes. Movable, not copyable.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t capacity)
      : p_(std::make_unique_for_overwrite<uint8_t[]>(capacity)), cap_(capacity) {}

  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  // n must not exceed the capacity.
  void resize(size_t n);
  std::span<uint8_t> span() { return {p_.get(), len_}; }
  std::span<const uint8_t> span() const { return {p_.get(), len_}; }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t len_ = 0;
  size_t cap_ = 0;
};

namespace internal {
// Starts the reporting thread of a pool: `report` every 10 seconds on
// `clock` until ctx is done.
std::jthread startDrain(base::Clock& clock, const base::Context& ctx,
                        std::function<std::string()> report);
}  // namespace internal

// B is Buffer or std::vector<uint8_t> (the type of block data, so a served
// block moves into its Response without a copy).
template <typename B>
class bufferPool {
 public:
  // Keeps at most this many bytes of free buffers; more are let go.
  static constexpr size_t kMaxFreeBytes = 64 << 20;

  bufferPool(std::string name, size_t minSize, base::Clock& clock)
      : minSize_(minSize), name_(std::move(name)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stop_ = std::move(cancel);
    drain_ = internal::startDrain(clock, ctx, [this] { return String(); });
  }
  ~bufferPool() {
    stop_();
    drain_ = {};  // joins
  }
  bufferPool(const bufferPool&) = delete;
  bufferPool& operator=(const bufferPool&) = delete;

  // A buffer of length len; its bytes are not cleared (a std::vector's new
  // bytes are, as always with vectors).
  B get(size_t len) {
    gets_++;
    B b;
    bool found = false, hadAny = false;
    {
      sync::LockGuard g(mu_);
      hadAny = !free_.empty();
      // The most recently returned buffer that is large enough.
      for (size_t i = free_.size(); i-- > 0;) {
        if (free_[i].capacity() >= len) {
          b = std::move(free_[i]);
          free_.erase(free_.begin() + static_cast<ptrdiff_t>(i));
          freeBytes_ -= b.capacity();
          found = true;
          break;
        }
      }
    }
    if (found) {
      hits_++;
    } else {
      if (hadAny) less_++;
      misses_++;
      b = make(len);
    }
    b.resize(len);
    return b;
  }

  // Gives a buffer back, whatever its capacity.
  void put(B b) {
    puts_++;
    const size_t cap = b.capacity();
    if (cap == 0) return;
    sync::LockGuard g(mu_);
    if (freeBytes_ + cap > kMaxFreeBytes) return;
    freeBytes_ += cap;
    free_.push_back(std::move(b));
  }

  // b with length len: the same buffer when it is large enough (its bytes
  // kept), otherwise another one (its bytes not carried over).
  B upgrade(B b, size_t len) {
    if (b.capacity() >= len) {
      b.resize(len);
      return b;
    }
    put(std::move(b));
    return get(len);
  }

  // "BufferPool@name{G·gets P·puts H·hits <·less M·misses}"
  std::string String() const;

 private:
  B make(size_t len) const {
    const size_t cap = len > minSize_ ? len : minSize_;
    if constexpr (std::is_same_v<B, Buffer>) {
      return Buffer(cap);
    } else {
      B v;
      v.reserve(cap);
      return v;
    }
  }

  // Set at construction.
  const size_t minSize_;
  const std::string name_;
  // Counters, updated atomically.
  std::atomic<uint32_t> gets_{0}, puts_{0}, misses_{0}, less_{0}, hits_{0};
  // Guarded by mu_.
  sync::Mutex mu_;
  std::vector<B> free_;
  size_t freeBytes_ = 0;
  // The reporting thread.
  std::function<void()> stop_;
  std::jthread drain_;
};

// Frame lengths, headers, bodies, frames being written, compression.
bufferPool<Buffer>& buffers();
// Buffers that requested blocks are read into, up to 16 MiB each.
bufferPool<std::vector<uint8_t>>& pool();

inline constexpr size_t kBuffersMinSize = 64 << 10;
inline constexpr size_t kPoolMinSize = 128 << 10;

}  // namespace tw::protocol
