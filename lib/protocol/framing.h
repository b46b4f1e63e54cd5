// Frames: after the hello, each direction of a connection is a sequence of
// frames of one message each, optionally LZ4-compressed. Internal to the
// component (the connection, its tests and the fuzzers). readMessage is
// called by one reader thread, writeMessage by one writer thread per stream.
//
// Frame grammar (integers big-endian):
//   frame  = headerLen(2, signed, >= 0) header bodyLen(4, signed, >= 0) body
//   header = Header record (type, compression); zero fields take no bytes
//   body   = message record             (compression NONE)
//          | lz4 body (see lz4Compress) (compression LZ4)
#pragma once

#include <functional>
#include <variant>

#include "base/error.h"
#include "base/io.h"
#include "protocol/bep.h"
#include "protocol/bufferpool.h"

namespace tw::protocol {

// A message after the hello; the variant's index is its MessageType.
using Message = std::variant<ClusterConfig, Index, IndexUpdate, Request, Response, DownloadProgress,
                             Ping, Close>;

// Read a frame whose type is outside the table: the reader drops it and
// reads on.
extern const base::Error errUnknownMessage;  // "unknown message"

// Messages of at least this encoded size are worth compressing.
inline constexpr size_t kCompressionThreshold = 128;

MessageType typeOf(const Message& m);

// Reads one frame and decodes its message. Stream errors are wrapped with
// the step that failed ("reading length: EOF"). A body of up to expectLen
// bytes (the largest the caller is waiting for, such as the response to its
// largest block request) gets its buffer at once; a longer one's buffer
// grows as bytes arrive, bounded by kMaxMessageLen, so a peer's claim alone
// allocates at most the larger of expectLen and one pool-sized buffer.
//
// The data of a response that is read straight into its buffer (an
// uncompressed one of at least kDirectResponseMin bytes, laid out the usual
// way) goes into the buffer bufferFor gives for its ID and data length when
// that one has the capacity (one its requester took while waiting, so that
// the reader neither allocates nor clears it); otherwise into one of
// "protocol.pool".
using ResponseBuffer = std::function<std::vector<uint8_t>(int32_t id, size_t len)>;
inline constexpr size_t kDirectResponseMin = 4 << 10;
base::Result<Message> readMessage(base::Reader& r, size_t expectLen = 0,
                                  const ResponseBuffer& bufferFor = {});

// A reader that reads ahead in small reads, so that a run of small frames
// costs one read on the stream instead of several each; a read of at least
// kReadAheadLen bytes goes straight to the caller's buffer once the bytes
// read ahead are used up. It holds a buffer of "protocol.buffers" only while
// bytes read ahead wait (see Release). Borrows the stream, which must
// outlive it. One thread at a time.
class readAhead final : public base::Reader {
 public:
  static constexpr size_t kReadAheadLen = 8 << 10;

  explicit readAhead(base::Reader& r) : r_(r) {}
  ~readAhead() override { Release(); }
  readAhead(const readAhead&) = delete;
  readAhead& operator=(const readAhead&) = delete;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Gives the buffer back to its pool unless bytes read ahead still wait.
  void Release();

 private:
  base::Reader& r_;
  Buffer buf_;                // capacity 0 while none is held
  size_t pos_ = 0, end_ = 0;  // the unread bytes of buf_
};

// Whether the message goes out compressed under the device's setting.
bool shouldCompressMessage(Compression c, const Message& m);

// Encodes and writes one frame with a single Write. `done` (may be empty)
// runs once the message's bytes are in the frame buffer, or when encoding
// fails, before the write.
base::Error writeMessage(base::Writer& w, const Message& m, Compression c,
                         const std::function<void()>& done);

// Spare bytes before the block in a buffer given to writeFramedResponse:
// room for the frame's length, header and body length and the response's ID
// and data key and length.
inline constexpr size_t kResponseHeadroom = 32;

// Writes the frame writeMessage writes for Response{.ID = id, .Data =
// buf[kResponseHeadroom:]}, with a single Write, but puts the frame's first
// bytes into buf's spare room in front of the block instead of copying the
// block into a frame buffer. `done` (may be empty) runs after the write,
// since the block is part of the frame until then. A response that the
// setting compresses goes the usual way.
base::Error writeFramedResponse(base::Writer& w, int32_t id, std::span<uint8_t> buf, Compression c,
                                const std::function<void()>& done);

}  // namespace tw::protocol
