/*
 * Turns each relay record into its wire fields and back, and renders messages as text for logs and
 * errors. Encoding checks the length of every limited field first and then appends the fields in
 * wire order; decoding reads the same order and reports the decoder's first failure at the end.
 * The two halves of a record must therefore change together. A record whose decoding failed may be
 * partly filled and should be dropped.
 */
#include <fmt/core.h>

#include "base/quote.h"
#include "net/ip.h"
#include "protocol/deviceid.h"
#include "relay/protocol/packets.h"

namespace tw::relay::protocol {

namespace {

// Byte strings are checked before anything is encoded, so a refused record
// leaves the encoder as it was.
base::Error checkLimit(std::string_view field, const std::vector<uint8_t>& b) {
  // Exactly 32 bytes pass; a Key of 33 gives "Key exceeds size limit; 33 > 32".
  if (b.size() > kMaxBytesField) return xdrSizeError(field, b.size(), kMaxBytesField);
  return {};
}

// Two lowercase digits a byte, so {1, 2} becomes "0102" and no bytes become an empty string.
std::string hex(const std::vector<uint8_t>& b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string quoted(const std::vector<uint8_t>& b) { return "0x" + hex(b); }

}  // namespace

base::Error header::MarshalXDRInto(Marshaller& m) const {
  m.MarshalUint32(magic);
  // The cast keeps the bit pattern, so a negative number travels as two's complement and the cast
  // in UnmarshalXDRFrom restores it.
  m.MarshalUint32(static_cast<uint32_t>(messageType));
  m.MarshalUint32(static_cast<uint32_t>(messageLength));
  return {};
}

// Takes the three words as they come. Whether the magic, type and length make sense is for
// ReadMessage to decide.
base::Error header::UnmarshalXDRFrom(Unmarshaller& u) {
  magic = u.UnmarshalUint32();
  messageType = static_cast<int32_t>(u.UnmarshalUint32());
  messageLength = static_cast<int32_t>(u.UnmarshalUint32());
  return u.Error();
}

base::Error JoinSessionRequest::MarshalXDRInto(Marshaller& m) const {
  if (auto err = checkLimit("Key", Key)) return err;
  m.MarshalBytes(Key);
  return {};
}

base::Error JoinSessionRequest::UnmarshalXDRFrom(Unmarshaller& u) {
  Key = u.UnmarshalBytesMax(kMaxBytesField);
  return u.Error();
}

// Message has no length limit here, so this encoder has nothing to refuse.
base::Error Response::MarshalXDRInto(Marshaller& m) const {
  m.MarshalUint32(static_cast<uint32_t>(Code));
  m.MarshalString(Message);
  return {};
}

base::Error Response::UnmarshalXDRFrom(Unmarshaller& u) {
  Code = static_cast<int32_t>(u.UnmarshalUint32());
  Message = u.UnmarshalString();
  return u.Error();
}

base::Error ConnectRequest::MarshalXDRInto(Marshaller& m) const {
  if (auto err = checkLimit("ID", ID)) return err;
  m.MarshalBytes(ID);
  return {};
}

base::Error ConnectRequest::UnmarshalXDRFrom(Unmarshaller& u) {
  ID = u.UnmarshalBytesMax(kMaxBytesField);
  return u.Error();
}

base::Error SessionInvitation::MarshalXDRInto(Marshaller& m) const {
  // All three fields are checked before the first is written. With a check beside each write, an
  // over-long Address would leave From and Key behind in the buffer.
  for (auto [name, field] : {std::pair{"From", &From}, {"Key", &Key}, {"Address", &Address}}) {
    if (auto err = checkLimit(name, *field)) return err;
  }
  m.MarshalBytes(From);
  m.MarshalBytes(Key);
  m.MarshalBytes(Address);
  m.MarshalUint16(Port);
  m.MarshalBool(ServerSocket);
  return {};
}

// No read is checked on its own: after a failure the remaining fields come out empty, zero or
// false, and Error still names the first cause.
base::Error SessionInvitation::UnmarshalXDRFrom(Unmarshaller& u) {
  From = u.UnmarshalBytesMax(kMaxBytesField);
  Key = u.UnmarshalBytesMax(kMaxBytesField);
  Address = u.UnmarshalBytesMax(kMaxBytesField);
  Port = u.UnmarshalUint16();
  ServerSocket = u.UnmarshalBool();
  return u.Error();
}

std::string SessionInvitation::AddressString() const {
  auto ip = net::IPFromBytes(Address);
  // Bytes that form no IP address are shown in hexadecimal, so a malformed invitation can still be
  // logged: {1, 2} with port 443 gives "0102:443".
  return fmt::format("{}:{}", ip ? ip->String() : hex(Address), Port);
}

std::string SessionInvitation::String() const {
  std::string from;
  // The length test also guards the copy below, which fills an array of exactly kLength bytes.
  if (From.size() == tw::protocol::DeviceID::kLength) {
    std::array<uint8_t, tw::protocol::DeviceID::kLength> b;
    std::copy(From.begin(), From.end(), b.begin());
    from = tw::protocol::DeviceID(b).String();
  } else {
    from = hex(From);
  }
  return from + "@" + AddressString();
}

std::string MessageKind(const Message& m) {
  // Indexed by the variant's index, so the names must stay in the order of the alternatives in
  // Message; RelayFull is last, at 7.
  static constexpr const char* kNames[] = {
      "Ping",     "Pong",           "JoinRelayRequest",  "JoinSessionRequest",
      "Response", "ConnectRequest", "SessionInvitation", "RelayFull"};
  return kNames[m.index()];
}

std::string MessageString(const Message& m) {
  if (auto* r = std::get_if<Response>(&m)) {
    return fmt::format("Response{{Code:{} Message:{}}}", r->Code, base::Quote(r->Message));
  }
  if (auto* j = std::get_if<JoinSessionRequest>(&m)) {
    return "JoinSessionRequest{Key:" + quoted(j->Key) + "}";
  }
  if (auto* c = std::get_if<ConnectRequest>(&m)) return "ConnectRequest{ID:" + quoted(c->ID) + "}";
  if (auto* s = std::get_if<SessionInvitation>(&m)) {
    return fmt::format("SessionInvitation{{{} ServerSocket:{}}}", s->String(), s->ServerSocket);
  }
  // Reached by the four messages without fields, such as "Ping{}".
  return MessageKind(m) + "{}";
}

}  // namespace tw::relay::protocol
