#include "weakhash/weakhash.h"

#include <memory>

#include "base/io.h"

namespace tw::weakhash {
namespace {

constexpr int32_t kMod = 65521;
// Bytes read from the file at a time while rolling.
constexpr size_t kReadSize = 256 << 10;

// The wanted weak hashes, with two cheap tests in front of the table.
// Rolling visits every byte offset, so nearly all of them must be turned
// away on the low half (a) alone, by one bit of an 8 KiB map that stays in
// the first-level cache; only then is the high half (b) reduced and tested
// in a larger map, and the table looked at last.
class wantedSet {
 public:
  explicit wantedSet(std::span<const uint32_t> hashes)
      : low_((kMod + 63) / 64), full_((size_t{1} << kFullBits) / 64) {
    for (uint32_t h : hashes) {
      table_.try_emplace(h);
      const uint32_t a = h & 0xffff;
      if (a < kMod) low_[a / 64] |= uint64_t{1} << (a % 64);
      set(full_, fullBucket(h));
    }
  }

  // One bit per low half; its words do not move while the set lives.
  const uint64_t* lowBits() const { return low_.data(); }
  // Keeps offset for v when v is wanted and has room.
  void note(uint32_t v, int64_t offset) {
    if (!test(full_, fullBucket(v))) return;
    auto it = table_.find(v);
    if (it != table_.end() && it->second.size() < kMaxOffsets) it->second.push_back(offset);
  }
  OffsetTable take() { return std::move(table_); }

 private:
  static constexpr int kFullBits = 20;
  static size_t fullBucket(uint32_t v) { return (v * 0x9E3779B1u) >> (32 - kFullBits); }
  static void set(std::vector<uint64_t>& m, size_t i) { m[i / 64] |= uint64_t{1} << (i % 64); }
  static bool test(const std::vector<uint64_t>& m, size_t i) { return (m[i / 64] >> (i % 64)) & 1; }

  std::vector<uint64_t> low_, full_;
  OffsetTable table_;
};

// The rolling checksum over a window of w bytes d1..dw: a = 1 + Σ dk and
// b = Σ (w-k+1)·dk + w, both modulo 65521; the value is b << 16 | a. The
// window's exact sums S = Σ dk and T = Σ (w-k+1)·dk are kept instead (S
// below 2^32, T below 2^57 for windows up to kMaxSize), so each step is two
// additions on the chain from one offset to the next, and only the halves a
// test needs are reduced.
class roller {
 public:
  // From the window's bytes.
  explicit roller(std::span<const uint8_t> window) : w_(window.size()) {
    for (uint8_t d : window) {
      s_ += d;
      t_ += s_;
    }
  }

  uint32_t a() const { return static_cast<uint32_t>((s_ + 1) % kMod); }
  uint32_t b() const { return static_cast<uint32_t>((t_ + w_) % kMod); }

  // The window drops its oldest byte y and takes x: S' = S + x - y and
  // T' = T + S' - w·y.
  void roll(uint8_t y, uint8_t x) {
    s_ = s_ + x - y;
    t_ = t_ + s_ - w_ * y;
  }

 private:
  const uint64_t w_;
  uint64_t s_ = 0, t_ = 0;
};

}  // namespace

FindResult Find(fs::File& r, std::span<const uint32_t> hashes, int32_t size) {
  if (hashes.empty() || size <= 0 || size > kMaxSize) return {};

  // The window, as a ring: the byte leaving the window (offset i) sits
  // where the byte entering it (offset i + size) goes.
  std::vector<uint8_t> ring(static_cast<size_t>(size));
  if (auto err = base::ReadFull(r, ring)) {
    if (err == base::ErrEOF || err == base::ErrUnexpectedEOF) return {};
    return {std::nullopt, err};
  }

  wantedSet wanted(hashes);
  roller roll(ring);
  // A local copy, so the loop keeps it in a register.
  const uint64_t* const low = wanted.lowBits();
  auto visit = [&](int64_t offset) {
    const uint32_t a = roll.a();
    if ((low[a / 64] >> (a % 64)) & 1) wanted.note(roll.b() << 16 | a, offset);
  };
  visit(0);

  std::vector<uint8_t> in(kReadSize);
  int64_t offset = 0;
  size_t pos = 0;  // in the ring, of the window's oldest byte
  for (;;) {
    auto got = r.Read(in);
    if (!got) {
      if (got.error() == base::ErrEOF) return {wanted.take(), {}};
      return {wanted.take(), got.error()};
    }
    const uint8_t* x = in.data();
    size_t left = *got;
    while (left > 0) {
      // A stretch that stays within the ring without wrapping.
      const size_t n = std::min(left, ring.size() - pos);
      uint8_t* y = ring.data() + pos;
      for (size_t k = 0; k < n; k++) {
        roll.roll(y[k], x[k]);
        visit(++offset);
      }
      std::copy(x, x + n, y);
      x += n;
      left -= n;
      pos += n;
      if (pos == ring.size()) pos = 0;
    }
  }
}

base::Result<std::unique_ptr<Finder>> Finder::New(fs::File& r, int32_t size,
                                                  std::span<const uint32_t> hashes) {
  auto found = Find(r, hashes, size);
  if (found.err) return base::Fail(found.err);
  return std::unique_ptr<Finder>(new Finder(r, size, std::move(found.table)));
}

base::Result<bool> Finder::Iterate(uint32_t hash, std::span<uint8_t> buf, const IterateFn& fn) {
  if (!offsets_ || hash == 0 || buf.size() != static_cast<size_t>(size_)) return false;
  auto it = offsets_->find(hash);
  if (it == offsets_->end()) return false;
  for (int64_t off : it->second) {
    if (auto pos = reader_.Seek(off, 0); !pos) return base::Fail(pos.error());
    if (auto err = base::ReadFull(reader_, buf)) return base::Fail(err);
    if (!fn(off)) return true;
  }
  return false;
}

}  // namespace tw::weakhash
