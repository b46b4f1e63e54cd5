#include "dialer/internal.h"

#include <gtest/gtest.h>

#include <map>

#include "dialer/debug.h"

namespace tw::dialer {
namespace {

Env envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(GetDialer, ReadsTheProxyFromTheLowerCaseVariablesOnly) {
  struct Row {
    std::map<std::string, std::string> env;
    std::string kind;  // "direct", "socks" or "per host"
    std::string proxy;
    std::optional<std::string> user, password;
  } rows[] = {
      {{}, "direct"},
      {{{"all_proxy", "socks5://127.0.0.1:1080"}}, "socks", "127.0.0.1:1080"},
      {{{"all_proxy", "socks://127.0.0.1:1080"}}, "socks", "127.0.0.1:1080"},
      {{{"all_proxy", "SOCKS5://proxy.lan"}}, "socks", "proxy.lan:1080"},
      {{{"all_proxy", "socks5://[::1]"}}, "socks", "[::1]:1080"},
      {{{"all_proxy", "socks5://alice:s3cret@proxy.lan:9050"}},
       "socks",
       "proxy.lan:9050",
       "alice",
       "s3cret"},
      {{{"all_proxy", "socks://alice@proxy.lan:9050"}}, "socks", "proxy.lan:9050", "alice", ""},
      {{{"all_proxy", "http://proxy.lan:3128"}}, "direct"},
      {{{"all_proxy", "https://proxy.lan:3128"}}, "direct"},
      {{{"all_proxy", "socks5://proxy.lan:port"}}, "direct"},  // does not parse
      {{{"all_proxy", "::"}}, "direct"},
      {{{"ALL_PROXY", "socks5://127.0.0.1:1080"}}, "direct"},
      {{{"all_proxy", "socks5://127.0.0.1:1080"}, {"no_proxy", "*.lan"}},
       "per host",
       "127.0.0.1:1080"},
      {{{"all_proxy", "socks5://127.0.0.1:1080"}, {"NO_PROXY", "*.lan"}},
       "socks",
       "127.0.0.1:1080"},
  };
  for (const auto& r : rows) {
    std::string trace;
    for (const auto& [k, v] : r.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    auto forward = std::make_shared<directDialer>();
    auto d = getDialer(envOf(r.env), forward, {});
    const Dialer* proxy = d.get();
    if (r.kind == "direct") {
      EXPECT_EQ(d, forward);
      continue;
    }
    if (r.kind == "per host") {
      auto* ph = dynamic_cast<perHostDialer*>(d.get());
      ASSERT_NE(ph, nullptr);
      proxy = &ph->Default();
    }
    auto* socks = dynamic_cast<const socksDialer*>(proxy);
    ASSERT_NE(socks, nullptr);
    EXPECT_EQ(socks->ProxyAddress(), r.proxy);
    EXPECT_EQ(socks->Auth().has_value(), r.user.has_value());
    if (r.user) {
      EXPECT_EQ(socks->Auth()->user, *r.user);
      EXPECT_EQ(socks->Auth()->password, *r.password);
    }
  }
}

TEST(BypassList, MatchesAddressesByNetworkAndNamesByDomain) {
  auto list =
      bypassList::Parse("192.168.0.0/16, 10.1.2.3 ,*.lan,nas.example.,,  ,fd00::/8,::1,bad/99,*.1");
  EXPECT_EQ(list.networks.size(), 2u);  // "bad/99" skipped
  struct Row {
    std::string host;
    bool bypass;
  } rows[] = {
      {"192.168.1.5", true},
      {"192.169.0.1", false},
      {"::ffff:192.168.7.7", true},
      {"10.1.2.3", true},
      {"10.1.2.4", false},
      {"fd00::1", true},
      {"::1", true},
      {"::2", false},
      {"lan", true},
      {"nas.lan", true},
      {"a.b.lan", true},
      {"xlan", false},
      {"nas.example", true},  // the final "." of the entry is dropped
      {"x.nas.example", false},
      {"host.1", true},
      {"10.0.0.1", false},  // an address never matches a domain
      {"203.0.113.9", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(list.Matches(r.host), r.bypass) << r.host;
  }
}

// A dialer that hands out one end of a socketpair, or fails.
class fakeDialer final : public Dialer {
 public:
  explicit fakeDialer(base::Error err = {}) : err_(std::move(err)) {}
  base::Result<std::unique_ptr<net::Conn>> Dial(std::string_view, std::string_view) override {
    calls++;
    if (err_) return base::Fail(err_);
    auto [a, b] = net::SocketPair();
    peers.push_back(std::move(b));
    return std::unique_ptr<net::Conn>(std::move(a));
  }
  int calls = 0;
  std::vector<std::unique_ptr<net::FdConn>> peers;

 private:
  base::Error err_;
};

TEST(DialWithFallback, TakesTheProxyThenTheDirectRoadUnlessForbidden) {
  const auto proxyErr = base::NewError("proxy down");
  {
    fakeDialer proxy, direct;
    auto c = dialWithFallback(proxy, direct, false, "tcp", "203.0.113.9:22330");
    ASSERT_TRUE(c);
    ASSERT_NE(dynamic_cast<dialerConn*>(c->get()), nullptr);
    EXPECT_EQ((*c)->RemoteAddr(), "203.0.113.9:22330");
    EXPECT_EQ(direct.calls, 0);
  }
  {
    fakeDialer proxy(proxyErr), direct;
    auto c = dialWithFallback(proxy, direct, false, "tcp", "203.0.113.9:22330");
    ASSERT_TRUE(c);
    EXPECT_EQ(dynamic_cast<dialerConn*>(c->get()), nullptr);
    EXPECT_EQ(direct.calls, 1);
  }
  {
    fakeDialer proxy(proxyErr), direct(base::NewError("direct down"));
    auto c = dialWithFallback(proxy, direct, false, "tcp", "203.0.113.9:22330");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "direct down");
  }
  {
    fakeDialer proxy(proxyErr), direct;
    auto c = dialWithFallback(proxy, direct, true, "tcp", "203.0.113.9:22330");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), proxyErr);
    EXPECT_EQ(direct.calls, 0);
  }
}

// Collects what the default logger writes while it lives.
class LogCapture {
 public:
  LogCapture() {
    logger::DefaultLogger().SetOutput([this](std::string_view s) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(s);
    });
  }
  ~LogCapture() { logger::DefaultLogger().SetOutput(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(std::string_view needle) {
    for (const auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(NewState, TellsAboutTheProxyHalfASecondAfterStart) {
  struct Row {
    std::map<std::string, std::string> env;
    bool usingProxy, noFallback;
    std::vector<std::string> lines;
  } rows[] = {
      {{{"all_proxy", "socks5://127.0.0.1:1080"}}, true, false, {"Proxy settings detected"}},
      {{{"all_proxy", "socks5://127.0.0.1:1080"}, {"ALL_PROXY_NO_FALLBACK", "1"}},
       true,
       true,
       {"Proxy settings detected", "Proxy fallback disabled"}},
      {{{"all_proxy", "http://127.0.0.1:3128"}, {"ALL_PROXY_NO_FALLBACK", "1"}},
       false,
       true,
       {"Dialer logging disabled, as no proxy was detected"}},
  };
  int flags = logger::DefaultLogger().Flags();
  l().SetDebug("dialer", true);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.lines.front());
    LogCapture logs;
    base::FakeClock clock;
    auto s = newState(envOf(r.env), clock);
    EXPECT_EQ(s->usingProxy, r.usingProxy);
    EXPECT_EQ(s->noFallback, r.noFallback);
    clock.Advance(base::Milliseconds(499));
    EXPECT_TRUE(logs.Lines().empty());
    clock.Advance(base::Milliseconds(1));
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), r.lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_NE(lines[i].find(r.lines[i]), std::string::npos) << lines[i];
    }
  }
  l().SetDebug("dialer", false);
  logger::DefaultLogger().SetFlags(flags);
}

TEST(SetTrafficClassFd, ReturnsTheIPv4FailureFirst) {
  auto err = setTrafficClass(-1, 0x20);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "set IP_TOS: bad file descriptor");
}

}  // namespace
}  // namespace tw::dialer
