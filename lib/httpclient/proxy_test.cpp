/*
 * Checks the proxy choice and the NO_PROXY matching with tables of inputs and expected answers.
 * envOf stands in for the process environment, so the tests neither read nor change real
 * variables. The ProxyFor rows go through the whole decision, while the NoProxy rows call the
 * matcher directly with a list, host and port.
 */
#include "httpclient/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace tw::httpclient {
namespace {

// The lambda owns a copy of the map, so the returned Env does not depend on the argument's
// lifetime. A missing name gives an empty string, which proxyFor treats as not configured.
Env envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ProxyFor, ChoosesByTheVariablesOfTheScheme) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme, host, port;
    std::string want;
  };
  const std::string p = "http://p:3128";
  // An empty want means a direct request. The scheme picks the variable: HTTP_PROXY alone leaves
  // an https request direct, and HTTPS_PROXY alone an http one. With both spellings of a name set,
  // the upper-case value wins.
  const Case cases[] = {
      {{}, "http", "example.com", "80", ""},
      {{{"HTTP_PROXY", p}}, "http", "example.com", "80", p},
      {{{"http_proxy", p}}, "http", "example.com", "80", p},
      {{{"HTTP_PROXY", p}, {"http_proxy", "http://other:1"}}, "http", "example.com", "80", p},
      {{{"HTTP_PROXY", p}}, "https", "example.com", "443", ""},
      {{{"HTTPS_PROXY", p}}, "https", "example.com", "443", p},
      {{{"https_proxy", p}}, "https", "example.com", "443", p},
      {{{"HTTPS_PROXY", p}}, "http", "example.com", "80", ""},
      {{{"HTTP_PROXY", "p:3128"}}, "http", "example.com", "80", "http://p:3128"},
      {{{"HTTP_PROXY", "socks5://s:1080"}}, "http", "example.com", "80", "socks5://s:1080"},
      // Loopback is never proxied.
      {{{"HTTP_PROXY", p}}, "http", "localhost", "80", ""},
      {{{"HTTP_PROXY", p}}, "http", "LocalHost", "80", ""},
      {{{"HTTP_PROXY", p}}, "http", "127.0.0.1", "80", ""},
      {{{"HTTP_PROXY", p}}, "http", "127.8.9.1", "80", ""},
      {{{"HTTP_PROXY", p}}, "http", "::1", "80", ""},
      {{{"HTTP_PROXY", p}}, "http", "10.0.0.1", "80", p},
      // Either case of NO_PROXY exempts.
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "example.com"}}, "http", "example.com", "80", ""},
      {{{"HTTP_PROXY", p}, {"no_proxy", "example.com"}}, "http", "example.com", "80", ""},
      {{{"HTTPS_PROXY", p}, {"no_proxy", "example.com"}}, "https", "example.com", "443", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "other.com"}}, "http", "example.com", "80", p},
  };
  for (const auto& c : cases) {
    auto got = proxyFor(envOf(c.env), c.scheme, c.host, c.port);
    // Ends the test at a failed result, since the next line dereferences it.
    ASSERT_TRUE(got) << c.host << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.scheme << "://" << c.host << ":" << c.port;
  }
}

TEST(ProxyFor, AProxyThatIsNoURLFails) {
  // "%zz" is no valid percent escape, so the address cannot be parsed. Only the start of the
  // message is compared, which leaves the parser's own wording free to change.
  auto got = proxyFor(envOf({{"HTTP_PROXY", "http://%zz"}}), "http", "example.com", "80");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("invalid proxy address http://%zz"))
      << got.error().Text();
}

TEST(NoProxy, EntriesTable) {
  struct Case {
    std::string noProxy, host, port;
    bool want;
  };
  const Case cases[] = {
      {"", "example.com", "80", false},
      {"*", "example.com", "80", true},
      {"example.com", "example.com", "80", true},
      {"example.com", "EXAMPLE.com", "80", true},
      {"example.com", "www.example.com", "80", true},
      {"example.com", "badexample.com", "80", false},
      {".example.com", "example.com", "80", false},
      {".example.com", "www.example.com", "80", true},
      {"*.example.com", "www.example.com", "80", true},
      {"*.example.com", "example.com", "80", false},
      {" a.org , example.com ", "example.com", "80", true},
      {"example.com:8080", "example.com", "80", false},
      {"example.com:8080", "example.com", "8080", true},
      {"192.0.2.7", "192.0.2.7", "80", true},
      {"192.0.2.7", "192.0.2.8", "80", false},
      {"192.0.2.0/24", "192.0.2.200", "80", true},
      {"192.0.2.0/24", "192.0.3.1", "80", false},
      {"2001:db8::/32", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"192.0.2.0/24", "example.com", "80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.noProxy, c.host, c.port), c.want)
        << "NO_PROXY=" << c.noProxy << " host " << c.host << ":" << c.port;
  }
}

}  // namespace
}  // namespace tw::httpclient
