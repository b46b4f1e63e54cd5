#include "protocol/framing.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

#include "protocol/bufferpool.h"
#include "protocol/compression.h"
#include "protocol/debug.h"
#include "protocol/wireformat.h"

namespace tw::protocol {

const base::Error errUnknownMessage = base::NewError("unknown message");

namespace {

constexpr size_t kMaxHeaderLen = 65535;

void putBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Returns a buffer to its pool when it goes out of scope.
struct Pooled {
  Buffer b;
  Pooled() = default;
  explicit Pooled(Buffer buf) : b(std::move(buf)) {}
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
  ~Pooled() {
    if (b.capacity() > 0) buffers().put(std::move(b));
  }
};

// Reads exactly n bytes into a pooled buffer, the first of them `head`, read
// already. Up to `eager` bytes get their buffer at once; beyond that it grows
// with what arrives, so a peer's length claim alone allocates at most that
// much.
base::Error readBody(base::Reader& r, size_t n, size_t eager, Pooled& out,
                     std::span<const uint8_t> head = {}) {
  out.b = buffers().get(std::min(n, std::max(eager, kBuffersMinSize)));
  if (!head.empty()) std::memcpy(out.b.data(), head.data(), head.size());
  size_t got = head.size();
  while (got < n) {
    if (got == out.b.size()) {
      const size_t want = std::min(n, out.b.size() * 2);
      Buffer bigger = buffers().get(want);
      std::memcpy(bigger.data(), out.b.data(), got);
      buffers().put(std::exchange(out.b, std::move(bigger)));
    }
    auto err = base::ReadFull(r, out.b.span().subspan(got));
    if (err) {
      if (got > 0 && base::Is(err, base::ErrEOF)) err = base::ErrUnexpectedEOF;
      return err;
    }
    got = out.b.size();
  }
  return {};
}

// Reads a varint at p[*pos, n); false when it is cut or longer than 10 bytes.
bool varintAt(const uint8_t* p, size_t n, size_t* pos, uint64_t* v) {
  auto r = readVarint(std::span(p, n), pos);
  if (r) *v = *r;
  return r.has_value();
}

base::Result<Message> decodeBody(MessageType type, std::span<const uint8_t> body);

// Room for the fields before a Response's data (an ID field, the data's tag
// and length) and after it (a code field).
constexpr size_t kResponseHeadMax = 24;
constexpr size_t kResponseTailMax = 11;

// Reads the n-byte body of an uncompressed Response. The body of a served
// block is [ID field] data field [code field], in this order (what our
// writer and every usual one write); its data is read straight into the
// Response instead of through a frame buffer, which saves a copy of every
// block. A body laid out any other way, as its first or its last bytes
// show, is decoded the general way from the bytes read so far, so the
// result is always what decoding the whole body gives. n is bounded by the
// caller: the data is allocated on the claim.
base::Result<Message> readResponse(base::Reader& r, size_t n, const ResponseBuffer& bufferFor) {
  auto readFailed = [](base::Error err) {
    // Part of the body is in by then.
    if (base::Is(err, base::ErrEOF)) err = base::ErrUnexpectedEOF;
    return base::Fail(base::Wrap(err, "reading message"));
  };
  uint8_t head[kResponseHeadMax];
  const size_t hn = std::min(n, sizeof head);
  if (auto err = base::ReadFull(r, std::span(head, hn))) {
    return base::Fail(base::Wrap(err, "reading message"));
  }
  size_t pos = 0;
  uint64_t v = 0, dataLen = 0;
  bool direct = true;
  if (head[0] == 0x08) {  // field 1, the ID
    pos = 1;
    direct = varintAt(head, hn, &pos, &v);
  }
  const size_t idEnd = pos;
  direct = direct && pos < hn && head[pos] == 0x12;  // field 2, the data
  if (direct) {
    pos++;
    direct = varintAt(head, hn, &pos, &dataLen) && dataLen <= n - pos;
  }
  const size_t tailLen = direct ? n - pos - dataLen : 0;
  if (!direct || tailLen > kResponseTailMax) {
    Pooled body;
    if (auto err = readBody(r, n, n, body, std::span(head, hn))) {
      return base::Fail(base::Wrap(err, "reading message"));
    }
    return decodeBody(messageTypeResponse, body.b.span());
  }

  // From "protocol.pool", where the receiver of a block may give it back
  // once it is stored: a steady pull then recycles a few buffers instead of
  // freeing every block on whichever thread stored it.
  std::vector<uint8_t> data;
  if (bufferFor) data = bufferFor(static_cast<int32_t>(static_cast<uint32_t>(v)), dataLen);
  if (data.capacity() >= dataLen) {
    data.resize(dataLen);
  } else {
    if (data.capacity() > 0) pool().put(std::move(data));
    data = pool().get(dataLen);
  }
  const size_t dataInHead = std::min<size_t>(dataLen, hn - pos);
  std::memcpy(data.data(), head + pos, dataInHead);
  if (auto err = base::ReadFull(r, std::span(data).subspan(dataInHead))) {
    pool().put(std::move(data));
    return readFailed(err);
  }
  // The ID field and the fields after the data, decoded together.
  uint8_t rest[kResponseHeadMax + kResponseTailMax];
  std::memcpy(rest, head, idEnd);
  const size_t tailInHead = hn - pos - dataInHead;
  std::memcpy(rest + idEnd, head + pos + dataInHead, tailInHead);
  const std::span<uint8_t> tail(rest + idEnd, tailLen);
  if (auto err = base::ReadFull(r, tail.subspan(tailInHead))) {
    pool().put(std::move(data));
    return readFailed(err);
  }
  size_t tpos = 1;
  const bool tailIsCode =
      tailLen == 0 || (tail[0] == 0x18 && varintAt(tail.data(), tailLen, &tpos, &v) &&
                       tpos == tailLen);  // field 3, the code
  Response resp;
  if (tailIsCode && !resp.Unmarshal(std::span(rest, idEnd + tailLen))) {
    resp.Data = std::move(data);
    return Message(std::move(resp));
  }
  // Odd fields after the data: the whole body, the general way.
  Pooled body(buffers().get(n));
  std::memcpy(body.b.data(), head, pos);
  std::memcpy(body.b.data() + pos, data.data(), data.size());
  std::memcpy(body.b.data() + pos + data.size(), tail.data(), tailLen);
  pool().put(std::move(data));
  return decodeBody(messageTypeResponse, body.b.span());
}

template <typename M>
base::Result<Message> decodeAs(std::span<const uint8_t> body) {
  M m;
  if (auto err = m.Unmarshal(body)) return base::Fail(base::Wrap(err, "unmarshalling message"));
  return Message(std::move(m));
}

base::Result<Message> decodeBody(MessageType type, std::span<const uint8_t> body) {
  switch (type) {
    case messageTypeClusterConfig:
      return decodeAs<ClusterConfig>(body);
    case messageTypeIndex:
      return decodeAs<Index>(body);
    case messageTypeIndexUpdate:
      return decodeAs<IndexUpdate>(body);
    case messageTypeRequest:
      return decodeAs<Request>(body);
    case messageTypeResponse:
      return decodeAs<Response>(body);
    case messageTypeDownloadProgress:
      return decodeAs<DownloadProgress>(body);
    case messageTypePing:
      return decodeAs<Ping>(body);
    case messageTypeClose:
      return decodeAs<Close>(body);
  }
  return base::Fail(errUnknownMessage);
}

size_t sizeOf(const Message& m) {
  return std::visit([](const auto& v) { return v.ProtoSize(); }, m);
}

void encodeInto(const Message& m, uint8_t* out) {
  std::visit([out](const auto& v) { v.EncodeUnchecked(out); }, m);
}

// The header and its encoded length; the header is a few bytes at most.
Header headerFor(const Message& m, MessageCompression c, size_t* len) {
  Header h{typeOf(m), c};
  *len = h.ProtoSize();
  if (*len > kMaxHeaderLen) base::Bug("impossibly large header");
  return h;
}

void raise(const std::function<void()>& done) {
  if (done) done();
}

base::Error writeUncompressed(base::Writer& w, const Message& m,
                              const std::function<void()>& done) {
  const size_t size = sizeOf(m);
  if (size > kMaxMessageLen) {
    raise(done);
    return base::NewError(
        fmt::format("marshalling message: message of {} bytes exceeds the limit", size));
  }
  size_t hlen = 0;
  const Header h = headerFor(m, MessageCompressionNone, &hlen);
  Pooled frame(buffers().get(6 + hlen + size));
  uint8_t* p = frame.b.data();
  putBE16(p, static_cast<uint16_t>(hlen));
  h.EncodeUnchecked(p + 2);
  putBE32(p + 2 + hlen, static_cast<uint32_t>(size));
  encodeInto(m, p + 6 + hlen);
  raise(done);

  auto err = w.Write(frame.b.span());
  if (l().IsDebugging()) {
    l().Debugf(
        "wrote {} bytes on the wire (2 bytes length, {} bytes header, 4 bytes message length, {} "
        "bytes message), err={}",
        err ? 0 : frame.b.size(), hlen, size, err ? err.Text() : "<nil>");
  }
  if (err) return base::Wrap(err, "writing message");
  return {};
}

base::Error writeCompressed(base::Writer& w, const Message& m, const std::function<void()>& done) {
  const size_t size = sizeOf(m);
  if (size > kMaxMessageLen) {
    raise(done);
    return base::NewError(
        fmt::format("marshalling message: message of {} bytes exceeds the limit", size));
  }
  Pooled msg(buffers().get(size));
  encodeInto(m, msg.b.data());
  raise(done);

  auto compressed = lz4Compress(msg.b.span());
  if (!compressed) return base::Wrap(compressed.error(), "compressing message");
  Pooled body(std::move(*compressed));

  size_t hlen = 0;
  const Header h = headerFor(m, MessageCompressionLZ4, &hlen);
  // The buffer that held the message becomes the frame when large enough.
  const size_t clen = body.b.size();
  msg.b = buffers().upgrade(std::move(msg.b), 6 + hlen + clen);
  uint8_t* p = msg.b.data();
  putBE16(p, static_cast<uint16_t>(hlen));
  h.EncodeUnchecked(p + 2);
  putBE32(p + 2 + hlen, static_cast<uint32_t>(clen));
  std::memcpy(p + 6 + hlen, body.b.data(), clen);

  auto err = w.Write(msg.b.span());
  if (l().IsDebugging()) {
    l().Debugf(
        "wrote {} bytes on the wire (2 bytes length, {} bytes header, 4 bytes message length, {} "
        "bytes message ({} uncompressed)), err={}",
        err ? 0 : msg.b.size(), hlen, clen, size, err ? err.Text() : "<nil>");
  }
  if (err) return base::Wrap(err, "writing message");
  return {};
}

}  // namespace

MessageType typeOf(const Message& m) { return static_cast<MessageType>(m.index()); }

base::Result<Message> readMessage(base::Reader& r, size_t expectLen,
                                  const ResponseBuffer& bufferFor) {
  uint8_t lenBuf[4];
  if (auto err = base::ReadFull(r, std::span(lenBuf, 2))) {
    return base::Fail(base::Wrap(err, "reading length"));
  }
  const auto hlen = static_cast<int16_t>(uint16_t{lenBuf[0]} << 8 | lenBuf[1]);
  if (hlen < 0) {
    return base::Fail(base::NewError(fmt::format("negative header length {}", hlen)));
  }

  Header h;
  {
    // A header takes a few bytes; a longer one (valid, if odd) is pooled.
    uint8_t small[32];
    Pooled hb;
    std::span<uint8_t> hbytes(small, static_cast<size_t>(hlen));
    if (static_cast<size_t>(hlen) > sizeof small) {
      hb.b = buffers().get(static_cast<size_t>(hlen));
      hbytes = hb.b.span();
    }
    if (auto err = base::ReadFull(r, hbytes)) {
      return base::Fail(base::Wrap(err, "reading header"));
    }
    if (auto err = h.Unmarshal(hbytes)) {
      return base::Fail(base::Wrap(err, "unmarshalling header"));
    }
  }

  if (auto err = base::ReadFull(r, std::span(lenBuf, 4))) {
    return base::Fail(base::Wrap(err, "reading message length"));
  }
  const auto blen = static_cast<int32_t>(uint32_t{lenBuf[0]} << 24 | uint32_t{lenBuf[1]} << 16 |
                                         uint32_t{lenBuf[2]} << 8 | lenBuf[3]);
  if (blen < 0) {
    return base::Fail(base::NewError(fmt::format("negative message length {}", blen)));
  }
  if (static_cast<size_t>(blen) > kMaxMessageLen) {
    return base::Fail(base::NewError(
        fmt::format("message length {} exceeds the limit of {}", blen, kMaxMessageLen)));
  }

  const auto n = static_cast<size_t>(blen);
  if (h.Type == messageTypeResponse && h.Compression == MessageCompressionNone &&
      n >= kDirectResponseMin && n <= std::max(expectLen, kBuffersMinSize)) {
    return readResponse(r, n, bufferFor);
  }
  Pooled body;
  if (auto err = readBody(r, n, expectLen, body)) {
    return base::Fail(base::Wrap(err, "reading message"));
  }

  switch (h.Compression) {
    case MessageCompressionNone:
      return decodeBody(h.Type, body.b.span());
    case MessageCompressionLZ4: {
      auto plain = lz4Decompress(body.b.span());
      if (!plain) return base::Fail(base::Wrap(plain.error(), "decompressing message"));
      Pooled p(std::move(*plain));
      return decodeBody(h.Type, p.b.span());
    }
  }
  return base::Fail(base::NewError(
      fmt::format("unknown message compression {}", static_cast<int>(h.Compression))));
}

base::Result<size_t> readAhead::Read(std::span<uint8_t> buf) {
  if (pos_ == end_) {
    if (buf.size() >= kReadAheadLen) return r_.Read(buf);
    if (buf_.capacity() == 0) buf_ = buffers().get(kReadAheadLen);
    auto n = r_.Read(std::span(buf_.data(), kReadAheadLen));
    if (!n) return n;
    pos_ = 0;
    end_ = *n;
  }
  const size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

void readAhead::Release() {
  if (pos_ != end_ || buf_.capacity() == 0) return;
  buffers().put(std::move(buf_));
  buf_ = Buffer();
  pos_ = end_ = 0;
}

namespace {

bool shouldCompress(Compression c, bool isResponse, size_t size) {
  switch (c) {
    case CompressMetadata:
      return !isResponse && size >= kCompressionThreshold;
    case CompressAlways:
      return size >= kCompressionThreshold;
    default:
      return false;  // NEVER, and any value the configuration should not hold
  }
}

}  // namespace

bool shouldCompressMessage(Compression c, const Message& m) {
  return shouldCompress(c, std::holds_alternative<Response>(m), sizeOf(m));
}

base::Error writeMessage(base::Writer& w, const Message& m, Compression c,
                         const std::function<void()>& done) {
  if (shouldCompressMessage(c, m)) return writeCompressed(w, m, done);
  return writeUncompressed(w, m, done);
}

base::Error writeFramedResponse(base::Writer& w, int32_t id, std::span<uint8_t> buf, Compression c,
                                const std::function<void()>& done) {
  const std::span<uint8_t> data = buf.subspan(kResponseHeadroom);
  // The ID field alone (no data, code 0) and the data field's key and length:
  // the codec writes the fields in this order, so these and the data are
  // the whole body.
  const Response idOnly{.ID = id};
  const size_t idLen = idOnly.ProtoSize();
  const size_t dataKeyLen = data.empty() ? 0 : sizeKey(2) + sovBep(data.size());
  const size_t size = idLen + dataKeyLen + data.size();
  if (shouldCompress(c, true, size) || size > kMaxMessageLen) {
    // The usual way, which copies the block.
    auto err = writeMessage(w, Response{.ID = id, .Data = {data.begin(), data.end()}}, c, {});
    raise(done);
    return err;
  }
  const Header h{messageTypeResponse, MessageCompressionNone};
  const size_t hlen = h.ProtoSize();
  const size_t lead = 6 + hlen + idLen + dataKeyLen;
  if (lead > kResponseHeadroom) base::Bug("protocol: response headroom too small");
  uint8_t* p = data.data() - lead;
  putBE16(p, static_cast<uint16_t>(hlen));
  h.EncodeUnchecked(p + 2);
  putBE32(p + 2 + hlen, static_cast<uint32_t>(size));
  uint8_t* body = idOnly.EncodeUnchecked(p + 6 + hlen);
  if (!data.empty()) FieldWriter(body).Embedded(2, data.size());

  auto err = w.Write(std::span(p, lead + data.size()));
  // The block was part of the frame until now.
  raise(done);
  if (l().IsDebugging()) {
    l().Debugf(
        "wrote {} bytes on the wire (2 bytes length, {} bytes header, 4 bytes message length, {} "
        "bytes message), err={}",
        err ? 0 : lead + data.size(), hlen, size, err ? err.Text() : "<nil>");
  }
  if (err) return base::Wrap(err, "writing message");
  return {};
}

}  // namespace tw::protocol
