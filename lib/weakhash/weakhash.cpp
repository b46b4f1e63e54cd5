#include "weakhash/weakhash.h"

#include <array>
#include <bitset>
#include <memory>

#include "base/io.h"
#include "scanner/adler32.h"

namespace tw::weakhash {
namespace {

constexpr int32_t kMod = 65521;
// Bytes read from the file at a time while rolling.
constexpr size_t kReadSize = 256 << 10;

// A cheap first test before the table: one bit per bucket of a
// multiplicative hash of the weak hash. Rolling visits every byte offset, so
// most offsets must be rejected without touching the table's memory.
class prefilter {
 public:
  static constexpr int kBits = 20;

  void add(uint32_t v) { bits_->set(bucket(v)); }
  bool mayHave(uint32_t v) const { return bits_->test(bucket(v)); }

 private:
  static size_t bucket(uint32_t v) { return (v * 0x9E3779B1u) >> (32 - kBits); }
  std::unique_ptr<std::bitset<size_t{1} << kBits>> bits_ =
      std::make_unique<std::bitset<size_t{1} << kBits>>();
};

// The rolling checksum over a window of w bytes: a = 1 + Σ d, b = Σ (w-k+1)
// dk + w, both modulo 65521; the value is b << 16 | a.
class roller {
 public:
  roller(uint32_t start, int32_t w)
      : a_(static_cast<int32_t>(start & 0xffff)), b_(static_cast<int32_t>(start >> 16)) {
    const int32_t n = w % kMod;
    for (int y = 0; y < 256; y++) outB_[y] = static_cast<int32_t>((int64_t{y} * n + 1) % kMod);
  }

  uint32_t value() const { return static_cast<uint32_t>(b_) << 16 | static_cast<uint32_t>(a_); }

  // The window drops its oldest byte y and takes x:
  //   a' = a + x - y,   b' = b + a' - w·y - 1   (mod 65521).
  void roll(uint8_t y, uint8_t x) {
    int32_t a = a_ + x - y;
    a += (a >> 31) & kMod;  // below 0
    a -= kMod & -static_cast<int32_t>(a >= kMod);
    int32_t b = b_ + a - outB_[y];
    b += (b >> 31) & kMod;
    a_ = a;
    b_ = b - (kMod & -static_cast<int32_t>(b >= kMod));
  }

 private:
  int32_t a_, b_;
  // (w·y + 1) mod 65521 for each byte value y.
  std::array<int32_t, 256> outB_;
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

  OffsetTable table;
  prefilter filter;
  for (uint32_t h : hashes) {
    table.try_emplace(h);
    filter.add(h);
  }
  auto visit = [&](uint32_t v, int64_t offset) {
    if (!filter.mayHave(v)) return;
    auto it = table.find(v);
    if (it != table.end() && it->second.size() < kMaxOffsets) it->second.push_back(offset);
  };

  roller roll(scanner::Adler32Update(scanner::kAdler32Start, ring), size);
  visit(roll.value(), 0);

  std::vector<uint8_t> in(kReadSize);
  int64_t offset = 0;
  size_t pos = 0;  // in the ring, of the window's oldest byte
  for (;;) {
    auto got = r.Read(in);
    if (!got) {
      if (got.error() == base::ErrEOF) return {std::move(table), {}};
      return {std::move(table), got.error()};
    }
    const uint8_t* x = in.data();
    size_t left = *got;
    while (left > 0) {
      // A stretch that stays within the ring without wrapping.
      const size_t n = std::min(left, ring.size() - pos);
      uint8_t* y = ring.data() + pos;
      for (size_t k = 0; k < n; k++) {
        roll.roll(y[k], x[k]);
        visit(roll.value(), ++offset);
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
