/*
 * Recycles byte vectors through a FreeList and counts how each request went. Get tries the one
 * list that FreeList::Take offers and otherwise allocates; Put zeroes a list before storing it,
 * and Upgrade goes through both when the capacity falls short. One thread per pool wakes on a
 * ticker and logs the counters until the destructor cancels it. GetBytes and PutBytes route to two
 * lazily made pools, by size and by capacity.
 */
#include "pool/bytepool.h"

#include <fmt/core.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/context.h"
#include "pool/debug.h"
#include "pool/freelist.h"

namespace tw::pool {

namespace {

constexpr base::Duration kDrainInterval = base::Seconds(10);

class bytePool final : public BytePoolIntf {
 public:
  bytePool(std::string name, size_t minSize, base::Clock& clock)
      : minSize_(minSize), name_(std::move(name)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = std::move(cancel);
    base::Ticker ticker = clock.NewTicker(kDrainInterval);
    // Started last, once the other members are constructed, because drain reads the counters and
    // name_ through this.
    drain_ = std::thread([this, ctx, t = std::move(ticker)]() mutable { drain(ctx, t); });
  }
  ~bytePool() override {
    // Has to precede the join, which would otherwise wait forever for drain to leave its loop.
    cancel_();
    drain_.join();
  }

  std::vector<uint8_t> Get(size_t size) override {
    get_++;
    if (std::optional<std::vector<uint8_t>> b = free_.Take()) {
      if (b->capacity() >= size) {
        hits_++;
        b->resize(size);  // shrinking keeps the zeroed capacity
        return std::move(*b);
      }
      // Too small: with 10 bytes stored and 1000 wanted, less_ and miss_ both go up, so gets equal
      // hits plus misses.
      less_++;
      free_.PutOldest(std::move(*b));
    }
    miss_++;
    std::vector<uint8_t> fresh;
    // Reserving first gives the list the pool's minimum: Get(10) on a pool of 100 yields length
    // 10, capacity 100.
    fresh.reserve(std::max(minSize_, size));
    fresh.resize(size);
    return fresh;
  }

  void Put(std::vector<uint8_t> b) override {
    // Zero the whole capacity, so that a later Get of any length within it
    // hands out only zeros.
    b.resize(b.capacity());
    std::fill(b.begin(), b.end(), 0);
    // Counts lists that free_ then drops as well.
    put_++;
    free_.Put(std::move(b));
  }

  std::vector<uint8_t> Upgrade(std::vector<uint8_t> b, size_t size) override {
    if (b.capacity() >= size) {
      b.resize(size);
      return b;
    }
    Put(std::move(b));
    return Get(size);
  }

  std::string String() const override {
    return fmt::format("BufferPool@{}{{G\u00b7{} P\u00b7{} H\u00b7{} <\u00b7{} M\u00b7{}}}", name_,
                       get_.load(), put_.load(), hits_.load(), less_.load(), miss_.load());
  }

 private:
  // Reports the counters until the pool goes away; frees nothing.
  void drain(const base::Context& ctx, base::Ticker& ticker) {
    while (base::Select(ctx.OnDone(), ticker.C().OnRecv()) == 1) l().Debugf("{}", String());
  }

  std::atomic<uint32_t> get_{0}, put_{0}, miss_{0}, less_{0}, hits_{0};
  const size_t minSize_;
  FreeList free_;
  const std::string name_;
  std::function<void()> cancel_;
  std::thread drain_;
};

// The process-wide pools; never destroyed, so their report threads touch
// nothing that goes away at exit.
BytePoolIntf& pool10() {
  static BytePoolIntf* p = NewBytePool("pool.10", 10).release();
  return *p;
}
BytePoolIntf& pool65k() {
  static BytePoolIntf* p = NewBytePool("pool.65k", 65536).release();
  return *p;
}

}  // namespace

std::unique_ptr<BytePoolIntf> NewBytePool(std::string name, size_t minSize, base::Clock& clock) {
  return std::make_unique<bytePool>(std::move(name), minSize, clock);
}

std::vector<uint8_t> GetBytes(size_t size) {
  return size > 9 ? pool65k().Get(size) : pool10().Get(size);
}

void PutBytes(std::vector<uint8_t> b) {
  if (b.capacity() > 9) {
    pool65k().Put(std::move(b));
  } else {
    pool10().Put(std::move(b));
  }
}

}  // namespace tw::pool
