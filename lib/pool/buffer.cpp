/*
 * Implements a byte buffer over one vector, where off_ divides the bytes already consumed from the
 * unread ones. Writes append at the end and reads move off_ forward; consumed space is reclaimed
 * when the buffer runs empty or when Grow slides the rest down. lastRead_ remembers the last read
 * so that one step can be undone, and the operations that change the contents clear it. Free and
 * GetBuffer pass the vector's memory through a process-wide free list.
 */
#include "pool/buffer.h"

#include <algorithm>

#include "base/quote.h"
#include "pool/freelist.h"

namespace tw::pool {

namespace {

const base::Error ErrUnreadByte =
    base::NewError("Buffer: UnreadByte: previous operation was not a successful read");
const base::Error ErrUnreadRune =
    base::NewError("Buffer: UnreadRune: previous operation was not a successful ReadRune");

// The smallest step ReadFrom grows the buffer by.
constexpr size_t kMinRead = 512;

FreeList& bufferFree() {
  static FreeList* f = new FreeList();  // never destroyed: buffers may go back during exit
  return *f;
}

}  // namespace

// The move constructor relies on this too. A moved-from vector has unspecified contents, so o is
// cleared explicitly to match its offset of 0 and stay usable.
Buffer& Buffer::operator=(Buffer&& o) noexcept {
  buf_ = std::move(o.buf_);
  off_ = std::exchange(o.off_, 0);
  lastRead_ = std::exchange(o.lastRead_, LastRead::kInvalid);
  o.buf_.clear();
  return *this;
}

// p must not point into this buffer, since the insert may move the storage it reads from.
base::Error Buffer::Write(std::span<const uint8_t> p) {
  lastRead_ = LastRead::kInvalid;
  if (Len() == 0) Reset();
  buf_.insert(buf_.end(), p.begin(), p.end());
  return {};
}

void Buffer::WriteByte(uint8_t c) { Write(std::span(&c, 1)); }

void Buffer::WriteRune(char32_t r) {
  std::string s;
  base::AppendRune(s, r);
  WriteString(s);
}

void Buffer::WriteString(std::string_view s) {
  Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

base::Result<size_t> Buffer::Read(std::span<uint8_t> p) {
  lastRead_ = LastRead::kInvalid;
  if (Len() == 0) {
    Reset();
    // Reading into an empty span is no end of input, so it gives 0 even when nothing is left.
    if (p.empty()) return 0;
    return base::Fail(base::ErrEOF);
  }
  size_t n = std::min(p.size(), Len());
  std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(off_), n, p.begin());
  off_ += n;
  if (n > 0) lastRead_ = LastRead::kRead;
  return n;
}

base::Result<uint8_t> Buffer::ReadByte() {
  if (Len() == 0) {
    Reset();
    return base::Fail(base::ErrEOF);
  }
  lastRead_ = LastRead::kRead;
  return buf_[off_++];
}

base::Result<std::pair<char32_t, int>> Buffer::ReadRune() {
  if (Len() == 0) {
    Reset();
    return base::Fail(base::ErrEOF);
  }
  std::string_view rest(reinterpret_cast<const char*>(buf_.data() + off_), Len());
  auto [r, n] = base::DecodeRune(rest);
  off_ += static_cast<size_t>(n);
  // The length, 1 to 4, doubles as the enum value kRune1 to kRune4, so UnreadRune knows how far to
  // step back.
  lastRead_ = static_cast<LastRead>(n);
  return std::pair{r, n};
}

// Also allowed after ReadRune, where it steps back one byte and not the whole rune.
base::Error Buffer::UnreadByte() {
  if (lastRead_ == LastRead::kInvalid) return ErrUnreadByte;
  lastRead_ = LastRead::kInvalid;
  if (off_ > 0) off_--;
  return {};
}

base::Error Buffer::UnreadRune() {
  // Covers both kInvalid (0) and kRead (-1), leaving just the rune lengths.
  if (lastRead_ <= LastRead::kInvalid) return ErrUnreadRune;
  off_ -= static_cast<size_t>(lastRead_);
  lastRead_ = LastRead::kInvalid;
  return {};
}

base::Error Buffer::ReadBytes(uint8_t delim, std::vector<uint8_t>* out) {
  auto begin = buf_.begin() + static_cast<ptrdiff_t>(off_);
  auto it = std::find(begin, buf_.end(), delim);
  bool found = it != buf_.end();
  // Steps past the delimiter so that it is copied out and consumed too.
  if (found) ++it;
  out->assign(begin, it);
  off_ += out->size();
  lastRead_ = LastRead::kRead;
  return found ? base::Error() : base::ErrEOF;
}

base::Error Buffer::ReadString(char delim, std::string* out) {
  std::vector<uint8_t> line;
  base::Error err = ReadBytes(static_cast<uint8_t>(delim), &line);
  out->assign(line.begin(), line.end());
  return err;
}

// With capacity 1024, 900 bytes stored and 600 of them consumed, Grow(512) finds 124 free at the
// end; the 300 unread bytes leave 724, so they slide down without an allocation. With nothing
// consumed it reserves max(1412, 2048). Either way, spans from Bytes() become invalid.
void Buffer::Grow(size_t n) {
  lastRead_ = LastRead::kInvalid;
  if (Len() == 0) Reset();
  if (buf_.capacity() - buf_.size() >= n) return;
  // Slide the unread bytes down when that makes room; otherwise at least
  // double, so that a run of small Grows stays linear.
  if (off_ > 0 && buf_.capacity() - Len() >= n) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
    return;
  }
  buf_.reserve(std::max(buf_.size() + n, 2 * buf_.capacity()));
}

void Buffer::Truncate(size_t n) {
  if (n == 0) {
    Reset();
    return;
  }
  lastRead_ = LastRead::kInvalid;
  if (n > Len()) base::Bug("pool: Buffer.Truncate out of range");
  // The size counts consumed bytes as well: after one byte of abcdef is read, Truncate(3) resizes
  // to 4 and leaves bcd.
  buf_.resize(off_ + n);
}

void Buffer::Reset() {
  buf_.clear();
  off_ = 0;
  lastRead_ = LastRead::kInvalid;
}

base::Result<int64_t> Buffer::ReadFrom(base::Reader& r) {
  lastRead_ = LastRead::kInvalid;
  int64_t total = 0;
  while (true) {
    Grow(kMinRead);
    // Taken after Grow, which may have slid or reset the contents and so changed the size.
    size_t had = buf_.size();
    // Opens the whole spare capacity, at least kMinRead bytes, for the reader to fill in place.
    // The resize after the read cuts off what was not filled, also on failure.
    buf_.resize(buf_.capacity());
    base::Result<size_t> n = r.Read(std::span(buf_).subspan(had));
    buf_.resize(had + (n ? *n : 0));
    if (!n) {
      // The end of input is the normal way out. On another error the bytes appended so far stay in
      // the buffer, but their count is not returned.
      if (n.error() == base::ErrEOF) return total;
      return base::Fail(n.error());
    }
    total += static_cast<int64_t>(*n);
  }
}

base::Result<int64_t> Buffer::WriteTo(base::Writer& w) {
  lastRead_ = LastRead::kInvalid;
  size_t n = Len();
  if (n == 0) return 0;
  // Reset comes only after success, so a failed write leaves the unread bytes in place.
  if (base::Error err = w.Write(Bytes())) return base::Fail(err);
  Reset();
  return static_cast<int64_t>(n);
}

void Buffer::Free() {
  Reset();
  // A buffer that never allocated has nothing worth handing on.
  if (buf_.capacity() > 0) bufferFree().Put(std::move(buf_));
  buf_ = {};
}

Buffer GetBuffer() {
  Buffer b;
  if (auto storage = bufferFree().Take()) {
    // Drops old contents but keeps the capacity, which is the point of reusing it.
    storage->clear();
    b.buf_ = std::move(*storage);
  }
  return b;
}

void PutBuffer(Buffer& b) { b.Free(); }

}  // namespace tw::pool
