/*
 * Frames one relay message on a byte stream: a 12-byte header and then the payload. The type
 * number is the message's index in the Message variant, for writing and reading alike, so
 * reordering the alternatives changes the wire format. Reading validates the header before it
 * trusts the length, and takes the payload off the stream before decoding it.
 */
#include "relay/protocol/protocol.h"

#include <fmt/core.h>

namespace tw::relay::protocol {

const base::Error ErrMagicMismatch = base::NewError("magic mismatch");
const base::Error ErrUnknownMessageType = base::NewError("Unknown message type");
// Used as the cause of a longer error that names the actual length, so compare with base::Is and
// not by text.
const base::Error ErrMessageLengthRange = base::NewError("message length out of range");

base::Error WriteMessage(base::Writer& w, const Message& msg) {
  // Header and payload in one buffer, so the message leaves in one write.
  std::vector<uint8_t> buf;
  base::Error err = std::visit(
      [&](const auto& m) -> base::Error {
        buf.reserve(header::kSize + m.XDRSize());
        Marshaller enc(buf);
        header h;
        h.magic = kMagic;
        h.messageType = static_cast<int32_t>(msg.index());
        // The length covers the payload alone: a ConnectRequest with a 32-byte ID has 4 + 32 = 36.
        h.messageLength = static_cast<int32_t>(m.XDRSize());
        (void)h.MarshalXDRInto(enc);
        // The header is already in buf here, but buf is local and goes no further on an error.
        if (auto err = m.MarshalXDRInto(enc)) return err;
        if (buf.size() != header::kSize + m.XDRSize()) base::Bug("relay message size mismatch");
        return {};
      },
      msg);
  if (err) return err;
  return w.Write(buf);
}

namespace {

// The message of type t decoded from its payload.
template <size_t I = 0>
base::Result<Message> decode(int32_t t, std::span<const uint8_t> payload) {
  if constexpr (I < std::variant_size_v<Message>) {
    // Tries the alternatives from index 0 upwards, one template instance each. Negative numbers
    // and those past the last alternative match none and end in the error below.
    if (t != static_cast<int32_t>(I)) return decode<I + 1>(t, payload);
    std::variant_alternative_t<I, Message> m;
    if (auto err = m.UnmarshalXDR(payload)) return base::Fail(err);
    return Message(std::in_place_index<I>, std::move(m));
  } else {
    return base::Fail(ErrUnknownMessageType);
  }
}

}  // namespace

base::Result<Message> ReadMessage(base::Reader& r) {
  uint8_t head[header::kSize];
  // A stream that ends between messages gives plain EOF, one that ends inside the header an
  // unexpected EOF.
  if (auto err = base::ReadFull(r, head)) return base::Fail(err);
  header h;
  (void)h.UnmarshalXDR(head);
  if (h.magic != kMagic) return base::Fail(ErrMagicMismatch);
  if (h.messageLength < 0 || h.messageLength > kMaxMessageLength) {
    return base::Fail(base::NewErrorWithCause(
        fmt::format("message length {} out of range (0 to {})", h.messageLength, kMaxMessageLength),
        ErrMessageLengthRange));
  }
  std::vector<uint8_t> payload(static_cast<size_t>(h.messageLength));
  if (!payload.empty()) {
    if (auto err = base::ReadFull(r, payload)) {
      // A stream ending right after the header is cut in mid-message, so its plain EOF is turned
      // into the unexpected one.
      return base::Fail(base::Is(err, base::ErrEOF) ? base::ErrUnexpectedEOF : err);
    }
  }
  return decode(h.messageType, payload);
}

}  // namespace tw::relay::protocol
