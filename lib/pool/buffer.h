// Buffer: a growable byte buffer with a read position, for assembling and
// consuming bytes (the bytes a file signature covers, for one). Its memory
// comes from, and goes back to, a process-wide free list: GetBuffer hands out
// an empty Buffer whose storage an earlier user gave back with PutBuffer or
// Free. A plain movable value owned by one user; the free list is safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace tw::pool {

class Buffer final : public base::Reader, public base::Writer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Appending; these never fail.
  base::Error Write(std::span<const uint8_t> p) override;
  void WriteByte(uint8_t c);
  // The UTF-8 form of r.
  void WriteRune(char32_t r);
  void WriteString(std::string_view s);

  // Up to p.size() unread bytes; ErrEOF when there are none.
  base::Result<size_t> Read(std::span<uint8_t> p) override;
  base::Result<uint8_t> ReadByte();
  // The next UTF-8 code point and its length in bytes; an invalid sequence
  // reads as U+FFFD of length 1.
  base::Result<std::pair<char32_t, int>> ReadRune();
  // Steps back over the last byte read; only right after a successful read.
  base::Error UnreadByte();
  // Steps back over the last rune; only right after a successful ReadRune.
  base::Error UnreadRune();
  // Reads through the first delim, which *out ends with; when there is none,
  // *out holds everything left and the result is ErrEOF.
  base::Error ReadBytes(uint8_t delim, std::vector<uint8_t>* out);
  base::Error ReadString(char delim, std::string* out);

  // The unread bytes; valid until the next change of the buffer.
  std::span<const uint8_t> Bytes() const { return {buf_.data() + off_, Len()}; }
  std::string String() const { return {reinterpret_cast<const char*>(Bytes().data()), Len()}; }
  size_t Len() const { return buf_.size() - off_; }
  size_t Cap() const { return buf_.capacity(); }
  // Makes room for n more bytes without another allocation.
  void Grow(size_t n);
  // Keeps the first n unread bytes; n above Len() is a bug.
  void Truncate(size_t n);
  // Empties the buffer, keeping its memory.
  void Reset();

  // Appends everything r gives until ErrEOF; the count appended, or r's error.
  base::Result<int64_t> ReadFrom(base::Reader& r);
  // Writes the unread bytes to w and consumes them; the count written.
  base::Result<int64_t> WriteTo(base::Writer& w);

  // Empties the buffer and gives its memory to the free list for the next
  // GetBuffer; the buffer stays usable (with no memory).
  void Free();

 private:
  friend Buffer GetBuffer();

  // What the last operation was, for the one-step unread.
  enum class LastRead : int8_t { kInvalid = 0, kRead = -1, kRune1 = 1, kRune2, kRune3, kRune4 };

  std::vector<uint8_t> buf_;  // bytes [off_, size) are unread
  size_t off_ = 0;
  LastRead lastRead_ = LastRead::kInvalid;
};

// An empty buffer, with memory from the free list when it has some.
Buffer GetBuffer();
// Same as b.Free().
void PutBuffer(Buffer& b);

}  // namespace tw::pool
