// The machinery behind Dial and DialTimeout: dialers (direct, SOCKS5 and
// per host), the choice among them from the environment, the dial through
// a proxy with its direct fallback, and the process-wide state fixed at
// the first dial. Internal to lib/dialer and its tests; every part is safe
// from any thread once made.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "dialer/socks5.h"
#include "net/conn.h"

namespace tw::dialer {

// Bounds a SOCKS5 exchange when the dial itself has no time-out.
inline constexpr base::Duration kNegotiationTimeout = base::Seconds(30);
// The proxy's port when its URL names none.
inline constexpr std::string_view kDefaultSOCKSPort = "1080";
// How long after start-up the proxy settings are logged.
inline constexpr base::Duration kStartupLogDelay = base::Milliseconds(500);

// Reads an environment variable; empty when unset.
using Env = std::function<std::string(std::string_view name)>;
std::string realEnv(std::string_view name);

// Anything that dials.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<std::unique_ptr<net::Conn>> Dial(std::string_view network,
                                                        std::string_view address) = 0;
};

// The plain TCP connect of public.h, bounded by the time-out when it is
// positive.
base::Result<std::unique_ptr<net::Conn>> dialDirect(std::string_view network,
                                                    std::string_view address,
                                                    base::Duration timeout);

class directDialer final : public Dialer {
 public:
  explicit directDialer(base::Duration timeout = {}) : timeout_(timeout) {}
  base::Result<std::unique_ptr<net::Conn>> Dial(std::string_view network,
                                                std::string_view address) override {
    return dialDirect(network, address, timeout_);
  }
  base::Duration Timeout() const { return timeout_; }

 private:
  const base::Duration timeout_;
};

// Reaches the proxy through `forward` and asks it for the target. The
// connect to the proxy and the exchange together get `timeout`.
class socksDialer final : public Dialer {
 public:
  socksDialer(std::string proxyAddress, std::optional<socksAuth> auth,
              std::shared_ptr<Dialer> forward, base::Duration timeout)
      : proxyAddress_(std::move(proxyAddress)),
        auth_(std::move(auth)),
        forward_(std::move(forward)),
        timeout_(timeout) {}
  base::Result<std::unique_ptr<net::Conn>> Dial(std::string_view network,
                                                std::string_view address) override;

  const std::string& ProxyAddress() const { return proxyAddress_; }
  const std::optional<socksAuth>& Auth() const { return auth_; }

 private:
  const std::string proxyAddress_;
  const std::optional<socksAuth> auth_;
  const std::shared_ptr<Dialer> forward_;
  const base::Duration timeout_;
};

// The hosts that bypass the proxy, from a no_proxy value.
struct bypassList {
  struct network {
    std::array<uint8_t, 16> ip;  // IPv4 in its IPv6-mapped form
    int prefixBits;              // over the 16 bytes
  };
  std::vector<network> networks;
  std::vector<std::array<uint8_t, 16>> ips;
  std::vector<std::string> zones;  // ".lan" for "*.lan"
  std::vector<std::string> hosts;

  // Comma-separated entries, blanks around them ignored, empty ones and
  // unparsable networks skipped.
  static bypassList Parse(std::string_view noProxy);
  // An IP host is matched against the networks and addresses only, a name
  // against the zones and host names only.
  bool Matches(std::string_view host) const;
};

// Dials the hosts of the bypass list through `bypass`, all others through
// `def`.
class perHostDialer final : public Dialer {
 public:
  perHostDialer(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass, bypassList list)
      : def_(std::move(def)), bypass_(std::move(bypass)), list_(std::move(list)) {}
  base::Result<std::unique_ptr<net::Conn>> Dial(std::string_view network,
                                                std::string_view address) override;

  const Dialer& Default() const { return *def_; }
  const bypassList& List() const { return list_; }

 private:
  const std::shared_ptr<Dialer> def_;
  const std::shared_ptr<Dialer> bypass_;
  const bypassList list_;
};

// The dialer the environment asks for: `forward` itself when all_proxy is
// empty, unparsable or names no SOCKS5 proxy; otherwise a SOCKS5 dialer
// reached through `forward`, behind a per-host dialer when no_proxy lists
// hosts (bypassed through `forward`). The SOCKS5 exchange gets `timeout`,
// or kNegotiationTimeout when it is not positive.
std::shared_ptr<Dialer> getDialer(const Env& env, std::shared_ptr<Dialer> forward,
                                  base::Duration timeout);

// A connection made through the proxy: everything goes to it except
// RemoteAddr, which is the dialed target as the caller gave it.
class dialerConn final : public net::Conn {
 public:
  dialerConn(std::unique_ptr<net::Conn> conn, std::string addr)
      : conn_(std::move(conn)), addr_(std::move(addr)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  base::Error Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  base::Error Close() override { return conn_->Close(); }
  void SetReadDeadline(const base::Time& t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(const base::Time& t) override { conn_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return addr_; }
  net::Conn& Inner() { return *conn_; }

 private:
  const std::unique_ptr<net::Conn> conn_;
  const std::string addr_;
};

// Dials through `proxy`; when that fails and fallback is allowed, through
// `fallback`. Either connection gets the TCP options (failures ignored).
base::Result<std::unique_ptr<net::Conn>> dialWithFallback(Dialer& proxy, Dialer& fallback,
                                                          bool noFallback, std::string_view network,
                                                          std::string_view address);

// What start-up fixes for the life of the process.
struct proxyState {
  bool noFallback = false;
  std::shared_ptr<Dialer> proxyDialer;
  bool usingProxy = false;
  base::Timer startupLog;  // the delayed log lines, pending until they ran
};

// Chooses the proxy from env and schedules the start-up log lines on clock.
std::unique_ptr<proxyState> newState(const Env& env, base::Clock& clock);
// The process's state, made from the environment on first use.
const proxyState& state();

// Dial and DialTimeout for a given state and environment.
base::Result<std::unique_ptr<net::Conn>> dialWith(const proxyState& s, std::string_view network,
                                                  std::string_view address);
base::Result<std::unique_ptr<net::Conn>> dialTimeoutWith(const proxyState& s, const Env& env,
                                                         std::string_view network,
                                                         std::string_view address,
                                                         base::Duration timeout);

// IP_TOS, then IPV6_TCLASS on the socket; the first failure of the two.
base::Error setTrafficClass(int fd, int cls);

}  // namespace tw::dialer
