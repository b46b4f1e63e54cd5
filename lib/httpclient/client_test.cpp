#include "httpclient/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "dialer/fakesocks_test.h"
#include "dialer/public.h"
#include "httpclient/fakeserver.h"
#include "httpclient/loopbacknetns.h"
#include "httpclient/testca.h"

namespace tw::httpclient {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::RecordingProxy;
using testing::TestCA;

TEST(Client, GetReturnsStatusHeadersAndBody) {
  FakeServer srv;
  srv.Respond({.status = 404, .headers = {{"Retry-After", "120"}}, .body = "gone"});
  auto resp = Client().Get(srv.URL("/v2/?device=ABC"));
  ASSERT_TRUE(resp) << resp.error().Text();
  // A 404 is still a result, not an error: the client reports what the server answered. The script
  // gives no reason, so the fake supplies "Not Found" for the status line.
  EXPECT_EQ(resp->statusCode, 404);
  EXPECT_EQ(resp->status, "404 Not Found");
  // The lookup uses another case than the script's "Retry-After". A header that was not sent reads
  // as an empty string.
  EXPECT_EQ(resp->Header("retry-after"), "120");
  EXPECT_EQ(resp->Header("Reannounce-After"), "");
  EXPECT_EQ(resp->body, "gone");
  EXPECT_FALSE(resp->tls);
  EXPECT_TRUE(resp->peerCertificates.empty());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v2/?device=ABC");
}

TEST(Client, PostAndGeneralRequestsSendMethodHeadersAndBody) {
  FakeServer srv;
  srv.Respond({.status = 204});
  auto resp = Client().Post(srv.URL("/v2/"), "application/json", R"({"addresses":[]})");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, "204 No Content");
  Request r{.method = "PUT", .url = srv.URL("/x"), .headers = {{"X-API-Key", "k"}}, .body = "b"};
  ASSERT_TRUE(Client().Do(r));
  auto reqs = srv.Requests();
  // The two calls ran one after the other, so the records stand in call order: the POST at 0, the
  // PUT at 1.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"addresses":[]})");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].Header("x-api-key"), "k");
  EXPECT_EQ(reqs[1].body, "b");
}

TEST(Client, FollowsRedirectsAsAGet) {
  FakeServer srv;
  srv.Handle([&](const RecordedRequest& r) {
    if (r.target == "/old") return FakeResponse{.status = 302, .headers = {{"Location", "/new"}}};
    return FakeResponse{.body = "here"};
  });
  auto resp = Client().Post(srv.URL("/old"), "text/plain", "x");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "here");
  auto reqs = srv.Requests();
  // One call made two requests: the POST to /old, then a GET to the relative Location /new.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/new");

  // A request that follows none gets the redirect itself.
  auto kept = Client().Do({.url = srv.URL("/old"), .followRedirects = false});
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->statusCode, 302);
  // Two requests from the followed redirect plus this one make 3; a fourth would mean the redirect
  // was followed after all.
  EXPECT_EQ(srv.Requests().size(), 3u);
}

TEST(Client, TransportFailuresAreErrorsNamingTheRequest) {
  std::string url;
  {
    // The server lives only in this block. Its port no longer listens when the request is made,
    // while the URL string outlives it.
    FakeServer gone;
    url = gone.URL("/");
  }
  auto resp = Client().Get(url);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("Get \"" + url + "\": ")) << resp.error().Text();
  auto bad = Client().Get("ftp://127.0.0.1/");
  ASSERT_FALSE(bad);
  // The scheme is refused with this exact text, which has the same Get "url": prefix as a failed
  // connection.
  EXPECT_EQ(bad.error().Text(), "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\"");
}

TEST(Client, ServerThatNeverAnswersFailsAtTheTimeOut) {
  FakeServer srv;
  srv.Respond({.hang = true});
  Client c(Options{.timeout = base::Milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  auto resp = c.Get(srv.URL());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), ErrTimeout)) << resp.error().Text();
  // The floor is 50 ms under the client's 300 ms bound: small timing differences pass, but a
  // request that fails at once does not.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // A request may shorten the client's bound.
  Client slow;
  Request r{.url = srv.URL(), .timeout = base::Milliseconds(200)};
  auto short_ = slow.Do(r);
  ASSERT_FALSE(short_);
  EXPECT_TRUE(base::Is(short_.error(), ErrTimeout)) << short_.error().Text();
}

TEST(Client, ContextEndsAPendingRequest) {
  FakeServer srv;
  srv.Respond({.hang = true});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels only after the server has recorded the request, so the client is already waiting for
  // an answer. The hanging script ensures none comes first.
  std::thread stopper([&, cancel = cancel] {
    while (srv.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto resp = Client().Do(Request{.url = srv.URL(), .ctx = ctx});
  // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled)) << resp.error().Text();
}

TEST(Client, BodyLimitHoldsAtItsEdge) {
  constexpr int64_t kLimit = 1 << 20;
  FakeServer srv;
  srv.Handle([](const RecordedRequest& r) {
    if (r.target == "/endless") return FakeResponse{.endless = true};
    // /at answers with exactly 1048576 bytes, which must pass, and any other path with 1048577,
    // which must fail. /endless sends no Content-Length, so there the limit can only be found by
    // counting what arrives.
    size_t n = r.target == "/at" ? kLimit : kLimit + 1;
    return FakeResponse{.body = std::string(n, 'a')};
  });
  Client c(Options{.maxBodyBytes = kLimit});
  auto at = c.Get(srv.URL("/at"));
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(at->body.size(), size_t{kLimit});
  auto over = c.Get(srv.URL("/over"));
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrBodyTooLarge)) << over.error().Text();
  auto endless = c.Get(srv.URL("/endless"));
  ASSERT_FALSE(endless);
  EXPECT_TRUE(base::Is(endless.error(), ErrBodyTooLarge)) << endless.error().Text();
  // The request's own limit replaces the client's.
  auto small = c.Do(Request{.url = srv.URL("/at"), .maxBodyBytes = 10});
  ASSERT_FALSE(small);
  EXPECT_TRUE(base::Is(small.error(), ErrBodyTooLarge));
}

TEST(Client, BodySinkReceivesTheBodyAndCanEndTheRequest) {
  FakeServer srv;
  srv.Respond({.body = std::string(100000, 'z')});
  size_t got = 0;
  auto resp = Client().Do(Request{.url = srv.URL(), .bodySink = [&](std::span<const char> b) {
                                    // The body may come in several pieces, so the sizes are added
                                    // up.
                                    got += b.size();
                                    return base::Error();
                                  }});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(got, 100000u);
  // What goes to the sink is not also kept in the response.
  EXPECT_TRUE(resp->body.empty());
  const auto full = base::NewError("disk full");
  auto failed = Client().Do(
      Request{.url = srv.URL(), .bodySink = [&](std::span<const char>) { return full; }});
  ASSERT_FALSE(failed);
  // The sink's own error can still be recognised in the one the request returns.
  EXPECT_TRUE(base::Is(failed.error(), full)) << failed.error().Text();
}

// Which server certificates each kind of client accepts.
TEST(Client, VerificationTable) {
  TestCA ca;
  const auto signed_ = ca.Issue();
  const auto self = testing::SelfSigned();
  struct Case {
    const char* name;
    const tlsutil::Certificate* serverCert;
    Options opts;
    bool ok;
  };
  // The system roots case needs the authority to be unknown to the process, so the table has to
  // run before InstallAsDefault() below. The cases point at signed_ and self, which must outlive
  // them.
  const Case cases[] = {
      {"authority's, trust file given", &signed_, {.trustFile = ca.TrustFile()}, true},
      {"self-signed, trust file given", &self, {.trustFile = ca.TrustFile()}, false},
      {"authority's, system roots", &signed_, {}, false},
      {"self-signed, insecure", &self, {.insecure = true}, true},
  };
  for (const auto& c : cases) {
    FakeServer srv({.certificate = *c.serverCert});
    auto resp = Client(c.opts).Get(srv.URL());
    // error() is read only when there is no response.
    EXPECT_EQ(resp.has_value(), c.ok) << c.name << ": " << (resp ? "" : resp.error().Text());
    if (resp) {
      EXPECT_TRUE(resp->tls) << c.name;
      ASSERT_FALSE(resp->peerCertificates.empty()) << c.name;
      // The server's own certificate comes first in the list.
      EXPECT_EQ(resp->peerCertificates[0], c.serverCert->Leaf()) << c.name;
    } else {
      EXPECT_TRUE(srv.Requests().empty()) << c.name << ": nothing is sent to a refused server";
    }
  }
  // The process-wide trust file serves clients that name none.
  ca.InstallAsDefault();
  // The same authority-signed certificate that was refused with system roots is now accepted, with
  // no trust file named in the options.
  FakeServer srv({.certificate = signed_});
  auto resp = Default().Get(srv.URL());
  EXPECT_TRUE(resp) << resp.error().Text();
}

TEST(Client, PresentsTheClientCertificateWhenAsked) {
  const auto server = testing::SelfSigned("server");
  const auto device = testing::SelfSigned("device");
  FakeServer srv({.certificate = server, .requestClientCertificate = true});
  ASSERT_TRUE(Client(Options{.clientCertificate = device, .insecure = true}).Get(srv.URL()));
  // The server asks for a certificate but does not require one, so this request succeeds too and
  // is recorded with an empty list. Both clients are insecure because the server's certificate is
  // self-signed.
  ASSERT_TRUE(Client(Options{.insecure = true}).Get(srv.URL()));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_EQ(reqs[0].clientCertificates.size(), 1u);
  EXPECT_EQ(reqs[0].clientCertificates[0], device.Leaf());
  EXPECT_TRUE(reqs[1].clientCertificates.empty());
}

TEST(Client, PeerCheckRunsDuringTheHandshake) {
  const auto server = testing::SelfSigned();
  FakeServer srv({.certificate = server});
  const auto wrong = base::NewError("security: incorrect device id");
  std::vector<net::Certificate> seen;
  // insecure turns off the usual verification but not this check, whose error ends the request.
  // The chain is copied out so it can be examined afterwards.
  Options opts{.insecure = true, .peerCheck = [&](const std::vector<net::Certificate>& chain) {
                 seen = chain;
                 return wrong;
               }};
  auto resp = Client(opts).Get(srv.URL());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), wrong) << resp.error().Text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], server.Leaf());
  // The check failed before any HTTP was sent, so the server has nothing on record.
  EXPECT_TRUE(srv.Requests().empty());
  // Plain HTTP has no handshake: the answer says so.
  FakeServer plain;
  // These options would refuse any TLS server, so success here shows that the check is not called
  // without TLS.
  auto p = Client(opts).Get(plain.URL());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(p->tls);
}

// The proxy tests run in a namespace with loopback only: a request that
// bypasses the proxy for its host finds no name service and no route out.
constexpr char kHidden[] = "only.proxy.test";

// Base for tests that need the loopback-only namespace. Outside it SetUp skips the test before
// touching the environment. Inside it clears the proxy variables inherited from the parent run, so
// a test sees only those it sets.
class InNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::InLoopbackNamespace()) GTEST_SKIP() << "runs inside ClientProxies' namespace";
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(v);
    }
  }
};

TEST_F(InNamespace, HttpProxyCarriesRequestsForItsHosts) {
  RecordingProxy proxy;
  FakeServer srv;
  srv.Respond({.body = "via proxy"});
  proxy.Route(kHidden, srv.Addr());
  const std::string url = "http://" + std::string(kHidden) + ":8080/v2/?device=X";
  // Either spelling must work alone. Each is unset again before the assertions, so it cannot leak
  // into the next round or later checks.
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    ::setenv(var, proxy.URL().c_str(), 1);
    auto resp = Client().Get(url);
    ::unsetenv(var);
    ASSERT_TRUE(resp) << var << ": " << resp.error().Text();
    EXPECT_EQ(resp->body, "via proxy") << var;
  }
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // A plain request reaches the proxy with its whole URL as the target, port included. The route
  // above is matched by host alone.
  EXPECT_EQ(seen[0].target, url);
  // Without the variable the name resolves nowhere.
  EXPECT_FALSE(Client().Get(url));
  // Loopback is never proxied.
  ::setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  EXPECT_TRUE(Client().Get(srv.URL()));
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST_F(InNamespace, HttpsProxyTunnelsAndNoProxyBypasses) {
  TestCA ca;
  RecordingProxy proxy;
  FakeServer srv({.certificate = ca.Issue({kHidden})});
  srv.Respond({.body = "tunnelled"});
  proxy.Route(kHidden, srv.Addr());
  const std::string url = "https://" + std::string(kHidden) + "/";
  ::setenv("https_proxy", proxy.URL().c_str(), 1);
  Client c(Options{.trustFile = ca.TrustFile()});
  auto resp = c.Get(url);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "tunnelled");
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  // The URL has no port; 443 is the https default.
  EXPECT_EQ(seen[0].target, std::string(kHidden) + ":443");

  // https_proxy stays set, and c was built before these variables. The client therefore has to
  // consult them at each request, not only when it is made.
  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    ::setenv(var, kHidden, 1);
    auto bypass = c.Get(url);
    ::unsetenv(var);
    EXPECT_FALSE(bypass) << var;
  }
  // The count did not grow, so the bypassed requests failed on name lookup, not at the proxy.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(InNamespace, SocksProxyOfTheDialerCarriesTheConnection) {
  dialer::FakeSOCKS socks(dialer::FakeSOCKS::Mode::kEcho);
  // The dialer reads all_proxy once, at its first use in this process.
  ::setenv("all_proxy", ("socks5://" + socks.Address()).c_str(), 1);
  ::setenv("ALL_PROXY_NO_FALLBACK", "1", 1);
  // This call must come after the setenv above, or the dialer would settle on having no proxy.
  ASSERT_TRUE(dialer::UsingProxy());
  Client c(Options{.timeout = base::Seconds(5)});
  // The fake echoes the request back, which is no answer: the request
  // fails, but only after it reached the proxy.
  auto resp = c.Get("http://" + std::string(kHidden) + ":8080/");
  EXPECT_FALSE(resp);
  // The proxy is given the host name, not an address: nothing in this namespace could resolve it.
  EXPECT_EQ(socks.Targets(), std::vector<std::string>{std::string(kHidden) + ":8080"});
}

TEST(ClientProxies, InALoopbackOnlyNamespace) {
  if (testing::InLoopbackNamespace()) GTEST_SKIP();
  // The SOCKS test runs alone: the dialer fixes its proxy at the first dial.
  for (const char* filter : {"InNamespace.*-InNamespace.Socks*", "InNamespace.Socks*"}) {
    // In a gtest filter the part after the dash is excluded, so the first run takes all
    // InNamespace tests but the SOCKS one. Each run is a new process with its own dialer state.
    auto run = testing::RunInLoopbackNamespace(filter);
    // A machine that cannot make namespaces skips the proxy tests instead of failing them.
    if (!run.made) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exitCode, 0) << filter;
  }
}

}  // namespace
}  // namespace tw::httpclient
