/*
 * Builds NAT-PMP requests, sends them to the gateway over UDP and decodes what comes back. The two
 * public requests fill a byte array and hand it to call, which owns the socket, the
 * retransmissions and the time-out. For each datagram call asks readAnswer: an absent value means
 * keep listening, an error or an answer ends the request. Since answers are returned only after
 * their length is checked, the callers read fixed offsets without testing again.
 */
#include "pmp/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/quote.h"
#include "net/fd.h"

namespace tw::pmp {

const base::Error ErrTimedOut = base::NewError("Timed out trying to contact gateway");

namespace {

constexpr uint8_t kVersion = 0;
constexpr uint8_t kOpExternalAddress = 0;
constexpr uint8_t kOpMapUDP = 1;
constexpr uint8_t kOpMapTCP = 2;
// Added to the request's opcode: a UDP mapping request (1) is answered with 129.
constexpr uint8_t kAnswerBit = 128;

const char* resultText(unsigned code) {
  switch (code) {
    case 1:
      return "unsupported version";
    case 2:
      return "not authorized or refused";
    case 3:
      return "network failure";
    case 4:
      return "out of resources";
    case 5:
      return "unsupported opcode";
    default:
      return "unknown result code";
  }
}

// High byte first, whatever the host's byte order: 5351 is 0x14e7 and is stored as 14 e7.
void put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}
unsigned get16(const uint8_t* p) { return (unsigned{p[0]} << 8) | p[1]; }
uint32_t get32(const uint8_t* p) { return (uint32_t{get16(p)} << 16) | get16(p + 2); }

}  // namespace

// Requests and answers, all fields big-endian:
//   external address request: version(1)=0 opcode(1)=0
//   mapping request:          version(1)=0 opcode(1)=1 (UDP) or 2 (TCP)
//                             reserved(2)=0 internal port(2)
//                             requested external port(2) lifetime s(4)
//   answer:                   version(1)=0 opcode(1)=128+request opcode
//                             result code(2) seconds since epoch(4), then
//                             external IPv4 address(4)                or
//                             internal port(2) mapped port(2) lifetime s(4)
base::Result<std::array<uint8_t, 4>> Client::GetExternalAddress() const {
  const uint8_t request[2] = {kVersion, kOpExternalAddress};
  // 8 header bytes plus the 4 address bytes, which start at offset 8.
  auto answer = call(request, 12);
  if (!answer) return base::Fail(answer.error());
  std::array<uint8_t, 4> ip;
  std::memcpy(ip.data(), answer->data() + 8, 4);
  return ip;
}

base::Result<MappingResult> Client::AddPortMapping(std::string_view protocol, int internalPort,
                                                   int requestedPort, uint32_t lifetimeS) const {
  uint8_t op;
  if (protocol == "tcp") {
    op = kOpMapTCP;
  } else if (protocol == "udp") {
    op = kOpMapUDP;
  } else {
    return base::Fail(base::NewError("unknown protocol " + base::Quote(protocol)));
  }
  // put16 keeps just the low 16 bits, so without this test port 65537 would be requested as port
  // 1.
  if (internalPort < 0 || internalPort > 65535 || requestedPort < 0 || requestedPort > 65535) {
    return base::Fail(base::NewError("port out of range"));
  }
  // The remaining bytes are zero-initialised, which fills the reserved field at offsets 2 and 3.
  uint8_t request[12] = {kVersion, op};
  put16(request + 4, static_cast<unsigned>(internalPort));
  put16(request + 6, static_cast<unsigned>(requestedPort));
  put32(request + 8, lifetimeS);
  // 8 header bytes, two ports of 2 bytes each and a lifetime of 4.
  auto answer = call(request, 16);
  if (!answer) return base::Fail(answer.error());
  // These are the gateway's values; the mapped port and lifetime may differ from those requested.
  return MappingResult{.internalPort = static_cast<int>(get16(answer->data() + 8)),
                       .mappedPort = static_cast<int>(get16(answer->data() + 10)),
                       .lifetimeS = get32(answer->data() + 12)};
}

base::Result<std::optional<std::array<uint8_t, 16>>> readAnswer(std::span<const uint8_t> datagram,
                                                                uint8_t requestOpcode,
                                                                size_t answerSize) {
  // The lower bound covers the fields read before the length test, the upper one the 16-byte array
  // copied into.
  if (answerSize < 4 || answerSize > 16) base::Bug("NAT-PMP answer size out of range");
  const uint8_t expected = static_cast<uint8_t>(kAnswerBit + requestOpcode);
  if (datagram.size() < 4 || datagram[0] != kVersion || datagram[1] != expected) {
    return std::nullopt;
  }
  // Tested before the full length, so that a refusal cut short after its code, say 8 bytes long,
  // is reported instead of being passed over.
  if (unsigned code = get16(datagram.data() + 2); code != 0) {
    return base::Fail(
        base::NewError(fmt::format("NAT-PMP result code {} ({})", code, resultText(code))));
  }
  if (datagram.size() < answerSize) return std::nullopt;
  // After a 12-byte answer the last 4 bytes stay 0.
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), datagram.data(), answerSize);
  return out;
}

base::Result<std::array<uint8_t, 16>> Client::call(std::span<const uint8_t> request,
                                                   size_t answerSize) const {
  using steady = std::chrono::steady_clock;
  if (!gateway_.v4) return base::Fail(base::NewError("NAT-PMP needs an IPv4 gateway"));
  // With no time at all nothing is sent.
  if (timeout_ <= base::Duration(0)) return base::Fail(ErrTimedOut);

  net::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::Fail(base::SysError("socket", errno));
  sockaddr_in gw{};
  gw.sin_family = AF_INET;
  gw.sin_port = htons(static_cast<uint16_t>(port_));
  std::memcpy(&gw.sin_addr, gateway_.Bytes().data(), 4);
  // Connected: the kernel passes on only datagrams from the gateway's
  // address and port (checked again below).
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&gw), sizeof gw) != 0) {
    return base::Fail(base::SysError("connect to gateway", errno));
  }

  // Fixed once, so retransmissions don't extend the time-out.
  const auto deadline = steady::now() + timeout_.Chrono();
  auto wait = std::chrono::duration_cast<steady::duration>(kFirstRetransmit.Chrono());
  for (;;) {
    // A refusal (an ICMP error of an earlier datagram) is no answer: the
    // gateway may still come up within the time-out.
    (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    // With a time-out of 1 s the request goes out at about 0, 250 and 750 ms; the third wait, 1000
    // ms, is cut off at the deadline.
    const auto resend = std::min(deadline, steady::now() + wait);
    for (auto now = steady::now(); now < resend; now = steady::now()) {
      pollfd p{fd.get(), POLLIN, 0};
      // Rounded up: rounding down would turn the last fraction of a millisecond into a poll of 0
      // and a busy loop.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(resend - now).count();
      // A time-out or an interrupted poll goes back to the loop condition, which reads the clock
      // again.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t buf[64];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n =
          ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // A pending ICMP refusal shows up here as an error; listening goes on.
      if (n < 0) continue;
      if (from.sin_family != AF_INET || from.sin_port != gw.sin_port ||
          from.sin_addr.s_addr != gw.sin_addr.s_addr) {
        continue;
      }
      auto answer =
          readAnswer(std::span<const uint8_t>(buf, static_cast<size_t>(n)), request[1], answerSize);
      // A result code is the gateway's decision, so it ends the call without further
      // retransmissions.
      if (!answer) return base::Fail(answer.error());
      // Datagrams that were not the answer use up no retransmission; the same wait continues.
      if (*answer) return **answer;
    }
    if (steady::now() >= deadline) return base::Fail(ErrTimedOut);
    wait *= 2;
  }
}

}  // namespace tw::pmp
