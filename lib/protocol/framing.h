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
// the step that failed ("reading length: EOF"). Buffers grow as bytes
// arrive, bounded by kMaxMessageLen; nothing is allocated on a claim alone.
base::Result<Message> readMessage(base::Reader& r);

// Whether the message goes out compressed under the device's setting.
bool shouldCompressMessage(Compression c, const Message& m);

// Encodes and writes one frame with a single Write. `done` (may be empty)
// runs once the message's bytes are in the frame buffer, or when encoding
// fails, before the write.
base::Error writeMessage(base::Writer& w, const Message& m, Compression c,
                         const std::function<void()>& done);

}  // namespace tw::protocol
