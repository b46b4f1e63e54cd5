// Writing and reading one framed relay message on any byte stream: the
// relay connection, the one-off invitation request and the session join.
// Stateless; a message goes out in one write, and each stream is read by
// one thread at a time.
#pragma once

#include "base/error.h"
#include "base/io.h"
#include "relay/protocol/packets.h"

namespace tw::relay::protocol {

// The longest payload ReadMessage takes. Every message but a Response fits
// in 116 bytes; this leaves a relay's Response text ample room while a
// peer cannot make us allocate more.
inline constexpr int32_t kMaxMessageLength = 1 << 20;

extern const base::Error ErrMagicMismatch;       // "magic mismatch"
extern const base::Error ErrUnknownMessageType;  // "Unknown message type"
extern const base::Error ErrMessageLengthRange;  // "message length out of range"

// Encodes header and payload and writes them in one call. An over-long
// field fails ("Key exceeds size limit; 33 > 32") with nothing written.
base::Error WriteMessage(base::Writer& w, const Message& msg);

// Reads exactly one framed message. A wrong magic reads no payload; a
// negative length or one above kMaxMessageLength fails before reading or
// allocating it; otherwise the payload is consumed whatever follows, so the
// stream stays on a message boundary.
base::Result<Message> ReadMessage(base::Reader& r);

}  // namespace tw::relay::protocol
