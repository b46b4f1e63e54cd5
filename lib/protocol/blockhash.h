// The hash of one block as a record holds it: up to 32 bytes (a SHA-256
// digest) kept in place, so a file's block list costs one allocation rather
// than one per block. Decoding refuses longer hashes. A plain value.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ranges>
#include <span>

namespace tw::protocol {

class BlockHash {
 public:
  static constexpr size_t kMaxSize = 32;

  BlockHash() = default;
  // From at most kMaxSize bytes; more is the caller's bug (decoders check
  // the length first). Explicit, so that no byte list from a peer becomes
  // a hash unseen.
  explicit BlockHash(std::span<const uint8_t> b) { assign(b.begin(), b.end()); }
  BlockHash(std::initializer_list<uint8_t> b) { assign(b.begin(), b.end()); }
  template <std::ranges::contiguous_range R>
  requires std::same_as<std::ranges::range_value_t<R>, uint8_t>
  explicit BlockHash(const R& r)
      : BlockHash(std::span<const uint8_t>(std::ranges::data(r), std::ranges::size(r))) {}

  template <typename It>
  void assign(It first, It last) {
    auto n = static_cast<size_t>(std::distance(first, last));
    if (n > kMaxSize) tooLong();
    std::copy(first, last, b_.begin());
    std::fill(b_.begin() + static_cast<ptrdiff_t>(n), b_.end(), uint8_t{0});
    n_ = static_cast<uint8_t>(n);
  }
  void clear() { *this = BlockHash(); }

  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const uint8_t* begin() const { return b_.data(); }
  const uint8_t* end() const { return b_.data() + n_; }
  uint8_t operator[](size_t i) const { return b_[i]; }
  operator std::span<const uint8_t>() const { return {b_.data(), n_}; }

  // Unused bytes are kept zero, so whole arrays compare.
  friend bool operator==(const BlockHash& a, const BlockHash& b) = default;
  friend std::strong_ordering operator<=>(const BlockHash& a, const BlockHash& b) {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  [[noreturn]] static void tooLong();

  std::array<uint8_t, kMaxSize> b_{};
  uint8_t n_ = 0;
};

}  // namespace tw::protocol
