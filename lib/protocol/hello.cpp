/*
 * Builds, sends and parses the greeting that precedes all frames. ExchangeHello sends ours through
 * writeHello and then calls readHello, which reads a four-byte magic and picks the format from it:
 * the current record, the XDR form of v0.13, or an error straight away. Both readable formats
 * check the announced length before allocating the body. No state is kept between calls, so both
 * streams must stand at their very start.
 */
#include "protocol/hello.h"

#include <fmt/core.h>

namespace tw::protocol {

const base::Error ErrTooOldVersion12 = base::NewError(
    "the remote device speaks an older version of the protocol (v0.12) not compatible with this "
    "version");
const base::Error ErrTooOldVersion13 = base::NewError(
    "the remote device speaks an older version of the protocol (v0.13) not compatible with this "
    "version");
const base::Error ErrUnknownMagic =
    base::NewError("the remote device speaks an unknown (newer?) version of the protocol");

namespace {

// The two length bytes could express up to 65535; this keeps the top bit clear.
constexpr size_t kMaxHelloLen = 32767;
constexpr size_t kMaxV13HelloLen = 1024;
const base::Error errHelloTooBig = base::NewError("hello message too big");

// Rounds up to a multiple of four: 5 gives 8, while 0 and 8 stay as they are.
size_t padded(size_t n) { return (n + 3) / 4 * 4; }

base::Error tooLong(std::string_view field, size_t n) {
  return base::NewError(fmt::format("xdr: {}: string of {} bytes exceeds the maximum of {}", field,
                                    n, Version13HelloMessage::kMaxString));
}

// p must have four readable bytes. Widening before the shift matters: a byte such as 0x9F,
// promoted to a signed int, would overflow when shifted by 24.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// ---- v0.13 ----

size_t Version13HelloMessage::XDRSize() const {
  // 12 is three length words of four bytes. "ab", "" and "12345" add 4, 0 and 8, giving 24.
  return 12 + padded(DeviceName.size()) + padded(ClientName.size()) + padded(ClientVersion.size());
}

base::Result<std::vector<uint8_t>> Version13HelloMessage::MarshalXDR() const {
  std::vector<uint8_t> out;
  out.reserve(XDRSize());
  // The order of this list is the wire order, and UnmarshalXDR must walk the same one.
  for (auto [name, s] : {std::pair<std::string_view, const std::string*>{"DeviceName", &DeviceName},
                         {"ClientName", &ClientName},
                         {"ClientVersion", &ClientVersion}}) {
    if (s->size() > kMaxString) return base::Fail(tooLong(name, s->size()));
    const auto n = static_cast<uint32_t>(s->size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
    out.insert(out.end(), s->begin(), s->end());
    // Appends only the padding: a string of 5 adds 3 zero bytes.
    out.resize(out.size() + padded(s->size()) - s->size(), 0);
  }
  return out;
}

base::Error Version13HelloMessage::UnmarshalXDR(std::span<const uint8_t> data) {
  size_t pos = 0;
  for (auto [name, s] : {std::pair<std::string_view, std::string*>{"DeviceName", &DeviceName},
                         {"ClientName", &ClientName},
                         {"ClientVersion", &ClientVersion}}) {
    // pos moves only past bytes already checked, so it stays within data.size() and the
    // subtraction cannot wrap.
    if (data.size() - pos < 4) return base::ErrUnexpectedEOF;
    const uint32_t n = be32(data.data() + pos);
    pos += 4;
    // Comes before the check for enough data, so an overlong string is reported as such even when
    // cut. Fields read earlier keep their new values on failure.
    if (n > kMaxString) return tooLong(name, n);
    if (data.size() - pos < padded(n)) return base::ErrUnexpectedEOF;
    s->assign(reinterpret_cast<const char*>(data.data() + pos), n);
    pos += padded(n);
  }
  // Bytes after the third string are ignored.
  return {};
}

// ---- Exchange ----

base::Error writeHello(base::Writer& w, const Hello& hello) {
  auto body = hello.Marshal();
  if (!body) return body.error();
  if (body->size() > kMaxHelloLen) return errHelloTooBig;
  // Magic, length and body share one buffer so that a single Write carries them.
  std::vector<uint8_t> buf(6 + body->size());
  const uint32_t magic = hello.Magic();
  for (int i = 0; i < 4; i++) buf[i] = static_cast<uint8_t>(magic >> (24 - 8 * i));
  buf[4] = static_cast<uint8_t>(body->size() >> 8);
  buf[5] = static_cast<uint8_t>(body->size());
  std::copy(body->begin(), body->end(), buf.begin() + 6);
  return w.Write(buf);
}

std::pair<HelloResult, base::Error> readHello(base::Reader& r) {
  uint8_t head[4];
  if (auto err = base::ReadFull(r, head)) return {{}, err};
  const uint32_t magic = be32(head);

  if (magic == Hello{}.Magic()) {
    uint8_t len[2];
    if (auto err = base::ReadFull(r, len)) return {{}, err};
    const size_t n = size_t{len[0]} << 8 | len[1];
    // 80 00 is 32768 and is refused before its body is read.
    if (n > kMaxHelloLen) return {{}, errHelloTooBig};
    std::vector<uint8_t> body(n);
    if (auto err = base::ReadFull(r, body)) return {{}, err};
    Hello h;
    if (auto err = h.Unmarshal(body)) return {{}, err};
    return {{h.DeviceName, h.ClientName, h.ClientVersion}, {}};
  }

  if (magic == Version13HelloMagic) {
    uint8_t len[4];
    if (auto err = base::ReadFull(r, len)) return {{}, err};
    const uint32_t n = be32(len);
    if (n > kMaxV13HelloLen) return {{}, errHelloTooBig};
    std::vector<uint8_t> body(n);
    if (auto err = base::ReadFull(r, body)) return {{}, err};
    Version13HelloMessage h;
    if (auto err = h.UnmarshalXDR(body)) return {{}, err};
    // Texts and error come back together, so a caller can still name the outdated peer.
    return {{h.DeviceName, h.ClientName, h.ClientVersion}, ErrTooOldVersion13};
  }

  if (magic == 0x00010000 || magic == 0x00010001) return {{}, ErrTooOldVersion12};
  return {{}, ErrUnknownMagic};
}

std::pair<HelloResult, base::Error> ExchangeHello(base::Reader& r, base::Writer& w,
                                                  const Hello& hello) {
  // Both sides write first; if both waited to read, neither would proceed.
  if (auto err = writeHello(w, hello)) return {{}, err};
  return readHello(r);
}

}  // namespace tw::protocol
