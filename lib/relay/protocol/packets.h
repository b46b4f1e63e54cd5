// The relay protocol's messages: plain records that own their bytes, each
// with the XDR encoding family (size, encode into a new buffer or a running
// encoder, decode from bytes or a running decoder). Values; any thread.
//
//   header             = magic(uint32 0x9E79BC40) messageType(int32) messageLength(int32)
//   Ping, Pong, JoinRelayRequest, RelayFull = (empty)
//   JoinSessionRequest = Key(bytes <= 32)
//   Response           = Code(int32) Message(bytes)
//   ConnectRequest     = ID(bytes <= 32)
//   SessionInvitation  = From(bytes <= 32) Key(bytes <= 32) Address(bytes <= 32)
//                        Port(uint16) ServerSocket(flag)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "relay/protocol/xdr.h"

namespace tw::relay::protocol {

inline constexpr uint32_t kMagic = 0x9E79BC40;
// The longest byte string of every limited field.
inline constexpr uint32_t kMaxBytesField = 32;

// The encoding family shared by every record, over the record's own
// MarshalXDRInto, UnmarshalXDRFrom and XDRSize.
template <typename M>
struct xdrCodec {
  // Exactly XDRSize() bytes, or the first field that is too long.
  base::Result<std::vector<uint8_t>> MarshalXDR() const {
    std::vector<uint8_t> out;
    out.reserve(self().XDRSize());
    Marshaller m(out);
    if (auto err = self().MarshalXDRInto(m)) return base::Fail(err);
    return out;
  }
  // MarshalXDR for records known to be valid; a failure is a bug.
  std::vector<uint8_t> MustMarshalXDR() const {
    auto out = MarshalXDR();
    if (!out) base::Bug("relay message marshal: " + out.error().Text());
    return std::move(*out);
  }
  // Bytes after the last field are ignored.
  base::Error UnmarshalXDR(std::span<const uint8_t> data) {
    Unmarshaller u(data);
    return static_cast<M*>(this)->UnmarshalXDRFrom(u);
  }
  bool operator==(const xdrCodec&) const = default;

 private:
  const M& self() const { return *static_cast<const M*>(this); }
};

struct header : xdrCodec<header> {
  uint32_t magic = 0;
  int32_t messageType = 0;
  int32_t messageLength = 0;

  static constexpr size_t kSize = 12;
  size_t XDRSize() const { return kSize; }
  base::Error MarshalXDRInto(Marshaller& m) const;
  base::Error UnmarshalXDRFrom(Unmarshaller& u);
};

// The four messages without payload: they encode to nothing and decode
// from any bytes.
template <typename M>
struct emptyMessage : xdrCodec<M> {
  size_t XDRSize() const { return 0; }
  base::Error MarshalXDRInto(Marshaller&) const { return {}; }
  base::Error UnmarshalXDRFrom(Unmarshaller&) { return {}; }
  bool operator==(const emptyMessage&) const = default;
};

struct Ping : emptyMessage<Ping> {};
struct Pong : emptyMessage<Pong> {};
struct JoinRelayRequest : emptyMessage<JoinRelayRequest> {};
struct RelayFull : emptyMessage<RelayFull> {};

struct JoinSessionRequest : xdrCodec<JoinSessionRequest> {
  std::vector<uint8_t> Key;

  size_t XDRSize() const { return xdrBytesSize(Key.size()); }
  base::Error MarshalXDRInto(Marshaller& m) const;
  base::Error UnmarshalXDRFrom(Unmarshaller& u);
  bool operator==(const JoinSessionRequest&) const = default;
};

struct Response : xdrCodec<Response> {
  int32_t Code = 0;
  std::string Message;

  size_t XDRSize() const { return 4 + xdrBytesSize(Message.size()); }
  base::Error MarshalXDRInto(Marshaller& m) const;
  base::Error UnmarshalXDRFrom(Unmarshaller& u);
  bool operator==(const Response&) const = default;
};

struct ConnectRequest : xdrCodec<ConnectRequest> {
  std::vector<uint8_t> ID;

  size_t XDRSize() const { return xdrBytesSize(ID.size()); }
  base::Error MarshalXDRInto(Marshaller& m) const;
  base::Error UnmarshalXDRFrom(Unmarshaller& u);
  bool operator==(const ConnectRequest&) const = default;
};

struct SessionInvitation : xdrCodec<SessionInvitation> {
  std::vector<uint8_t> From;     // the peer's device ID
  std::vector<uint8_t> Key;      // names the session to the relay
  std::vector<uint8_t> Address;  // 4 or 16 bytes; empty or all zero: the relay's own
  uint16_t Port = 0;
  bool ServerSocket = false;  // take the TLS server role on the session

  size_t XDRSize() const {
    return xdrBytesSize(From.size()) + xdrBytesSize(Key.size()) + xdrBytesSize(Address.size()) + 8;
  }
  base::Error MarshalXDRInto(Marshaller& m) const;
  base::Error UnmarshalXDRFrom(Unmarshaller& u);
  bool operator==(const SessionInvitation&) const = default;

  // "10.0.0.1:443", "2001:db8::1:443" (no brackets); the raw bytes in
  // hexadecimal when they are no IP address.
  std::string AddressString() const;
  // "<From as device ID>@<AddressString>"; a From that is no device ID
  // shows in hexadecimal.
  std::string String() const;
  std::string GoString() const { return String(); }
};

// One message of any kind; the alternative's index is its type number.
using Message = std::variant<Ping, Pong, JoinRelayRequest, JoinSessionRequest, Response,
                             ConnectRequest, SessionInvitation, RelayFull>;

// The kind's name: "Ping", "SessionInvitation", ...
std::string MessageKind(const Message& m);
// The kind and fields, for log lines and errors: "Response{Code:1 Message:\"full\"}".
std::string MessageString(const Message& m);

}  // namespace tw::relay::protocol
