// A NAT-PMP client (RFC 6886) for one gateway: the external-address request
// and the mapping request over UDP, each retransmitted within one time-out.
// Only answers from the gateway's address and port with the expected
// opcode count. Every request opens a socket of its own, so a client is
// safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "net/ip.h"

namespace tw::pmp {

// The port NAT-PMP gateways answer on.
inline constexpr int kPort = 5351;
// The first retransmission comes this long after the request; each next
// one after twice the previous wait.
inline constexpr base::Duration kFirstRetransmit = base::Milliseconds(250);

// No answer came within the time-out; its text holds "Timed out".
extern const base::Error ErrTimedOut;

struct MappingResult {
  int internalPort = 0;
  int mappedPort = 0;
  uint32_t lifetimeS = 0;
};

// One datagram from the gateway read as the answer to a request of that
// opcode, whose answer is answerSize bytes (4 to 16): its first answerSize
// bytes; absent when it is no such answer (another version or opcode, or
// too short); the error of a result code other than 0.
base::Result<std::optional<std::array<uint8_t, 16>>> readAnswer(std::span<const uint8_t> datagram,
                                                                uint8_t requestOpcode,
                                                                size_t answerSize);

class Client {
 public:
  // gateway must be an IPv4 address; port is the gateway's (kPort but in
  // tests).
  Client(net::IP gateway, base::Duration timeout, int port = kPort)
      : gateway_(gateway), timeout_(timeout), port_(port) {}

  // The gateway's external IPv4 address.
  base::Result<std::array<uint8_t, 4>> GetExternalAddress() const;
  // Asks for the requested external port to be forwarded to the internal
  // one for lifetimeS seconds; protocol is "tcp" or "udp". A lifetime of 0
  // asks to delete the mapping.
  base::Result<MappingResult> AddPortMapping(std::string_view protocol, int internalPort,
                                             int requestedPort, uint32_t lifetimeS) const;

 private:
  // Sends the request until an answer of at least answerSize bytes with
  // the opcode 128 + request opcode comes back; fails on a result code
  // other than 0.
  base::Result<std::array<uint8_t, 16>> call(std::span<const uint8_t> request,
                                             size_t answerSize) const;

  const net::IP gateway_;
  const base::Duration timeout_;
  const int port_;
};

}  // namespace tw::pmp
