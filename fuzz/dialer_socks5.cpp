// SOCKS5 replies come from the proxy the environment names, or from
// whoever answers on its address. The first input byte says whether the
// dial brings a login, the rest is what the proxy sends. A granted
// connection has read exactly the proxy's replies (the method choice, the
// login's status when it asked for one, the connect reply with its bound
// address) and leaves the target's bytes unread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dialer/socks5.h"

using namespace tw;

namespace {

// A connection that reads the proxy's bytes from memory and drops what is
// written to it.
class ScriptedConn final : public net::Conn {
 public:
  explicit ScriptedConn(std::span<const uint8_t> in) : in_(in) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= in_.size()) return base::Fail(base::ErrEOF);
    const size_t n = std::min(buf.size(), in_.size() - pos_);
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  base::Error Close() override { return {}; }
  void SetReadDeadline(const base::Time&) override {}
  void SetWriteDeadline(const base::Time&) override {}
  std::string LocalAddr() const override { return "127.0.0.1:40000"; }
  std::string RemoteAddr() const override { return "127.0.0.1:1080"; }
  size_t Consumed() const { return pos_; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// The length of the replies of a granted connection: method choice (2),
// login status (2) when the proxy chose the password, then VER REP RSV
// ATYP, the bound address and the port (2).
size_t repliesLength(std::span<const uint8_t> in) {
  size_t n = in[1] == 0x02 ? 4 : 2;
  const uint8_t atyp = in[n + 3];
  n += 4;
  if (atyp == 0x01) return n + 4 + 2;
  if (atyp == 0x04) return n + 16 + 2;
  return n + 1 + in[n] + 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::optional<dialer::socksAuth> auth;
  if (data[0] & 1) auth = dialer::socksAuth{.user = "user", .password = "secret"};
  ScriptedConn conn({data + 1, size - 1});
  if (dialer::socksConnect(conn, "tcp", "relay.example.org:443", auth)) return 0;
  if (conn.Consumed() != repliesLength({data + 1, size - 1})) __builtin_trap();
  return 0;
}
