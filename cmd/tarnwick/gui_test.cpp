/*
 * Checks the GUI service from the outside: its certificate, routing, the filters that requests
 * pass, login, CSRF tokens and the loop that rebuilds the listener when GUI settings change. Most
 * tests start a harness with a real service on a local port, send requests to it and read headers,
 * bodies and the captured log. Settings are edited in h.Cfg() before Start or through the wrapper
 * afterwards; in the second case a test has to wait for the new run before it uses the address
 * again. Helpers such as sendJSON, the bcrypt functions and addressIsLocalhost are called
 * directly, without a service.
 */
#include "gui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/file_testing.h"
#include "bcrypt.h"
#include "buildinfo.h"
#include "foldersecret/secret.h"
#include "gui_testing.h"
#include "http/httptest.h"
#include "http/query.h"
#include "logging.h"
#include "net/listener.h"
#include "startup_testing.h"

namespace tw::tarnwick {
namespace {

using http::testing::CurlClient;
using http::testing::Fetch;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::eventually;
using testutil::GUIHarness;
using testutil::kTestAPIKey;

// The first five characters of the device ID end the names of the session cookie, the CSRF cookie
// and the CSRF header, so the tests build those names from this.
const std::string kID5 = testutil::testDeviceID().String().substr(0, 5);

using base::testing::readFile;

// ---- Ping, certificate ----

TEST(GUIService, PingAnswersOverHTTPAndHTTPS) {
  GUIHarness h;
  h.Start();
  for (bool tls : {false, true}) {
    for (const char* method : {"GET", "POST"}) {
      auto res = Fetch({.method = method,
                        .url = h.URL("/rest/system/ping", tls),
                        .headers = {"X-API-Key: " + std::string(kTestAPIKey)}});
      ASSERT_EQ(res.error, "") << method << tls;
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(res.body, "{\n  \"ping\": \"pong\"\n}\n");
    }
  }
  // A client held to TLS 1.1 must fail in the handshake, which shows as a transport error and not
  // as a status.
  auto old = Fetch({.url = h.URL("/rest/system/ping", true), .tls11Only = true});
  EXPECT_NE(old.error, "");
}

TEST(GUIService, CertificateIsCreatedOnlyWhenNoneExists) {
  {
    testutil::LogCapture log;  // outlives the service, which may still log
    // Without a certificate pair in place, the first start has to make one.
    GUIHarness h(false);
    h.Start();
    EXPECT_THAT(log.text(), HasSubstr("Loading HTTPS certificate:"));
    EXPECT_THAT(log.text(), HasSubstr("Creating new HTTPS certificate"));
    FILE* f = std::fopen(h.CertFile().c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(x, nullptr);
    // Borrowed from the certificate: it must not be freed and is valid only until X509_free below.
    EVP_PKEY* key = X509_get0_pubkey(x);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    // The last byte is kept zero, because gethostname need not terminate a name that it cuts
    // short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The certificate carries the host name, or a fixed name when the host name is empty.
    EXPECT_EQ(std::string(cn), host[0] ? std::string(host) : "tarnwick");
    X509_free(x);
  }
  {
    testutil::LogCapture log;
    GUIHarness h;
    // Read before the start, so the comparison below shows that an existing pair is used without
    // being written again.
    const std::string cert = readFile(h.CertFile()), key = readFile(h.KeyFile());
    h.Start();
    EXPECT_THAT(log.text(), Not(HasSubstr("Creating new HTTPS certificate")));
    EXPECT_EQ(readFile(h.CertFile()), cert);
    EXPECT_EQ(readFile(h.KeyFile()), key);
  }
  {
    // A pair we cannot read stays as it is, and the GUI stays off.
    testutil::LogCapture log;
    GUIHarness h;
    // Only the certificate is spoiled. The key has to survive too, since writing a new pair over
    // it would lose the user's own.
    std::ofstream(h.CertFile(), std::ios::trunc) << "not a certificate\n";
    const std::string cert = readFile(h.CertFile()), key = readFile(h.KeyFile());
    h.Start(h.Deps(), false);
    EXPECT_FALSE(h.Svc().WaitStarted());
    EXPECT_EQ(readFile(h.CertFile()), cert);
    EXPECT_EQ(readFile(h.KeyFile()), key);
    EXPECT_THAT(log.text(), HasSubstr("Starting API/GUI:"));
    EXPECT_THAT(log.text(), Not(HasSubstr("Creating new HTTPS certificate")));
  }
}

// ---- Routing ----

TEST(GUIService, RoutingRedirectsAnswersNotFoundAndRefusesMethods) {
  GUIHarness h;
  h.Start();
  // The bare prefix is redirected to the form with a slash.
  auto rest = h.WithKey("GET", "/rest");
  EXPECT_EQ(rest.status, 301);
  EXPECT_EQ(rest.Get("Location"), "/rest/");
  // Dot segments are resolved by a redirect, and the query is carried over as written, even the b
  // that has no value.
  auto dotted = h.WithKey("GET", "/x/../rest/system/ping?a=1&b");
  EXPECT_EQ(dotted.status, 301);
  EXPECT_EQ(dotted.Get("Location"), "/rest/system/ping?a=1&b");

  // The headers that forbid caching come with a 404 under /rest as well.
  auto missing = h.WithKey("GET", "/rest/no/such");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Get("Cache-Control"), "max-age=0, no-cache, no-store");
  EXPECT_EQ(missing.Get("Pragma"), "no-cache");
  EXPECT_THAT(missing.Get("Expires"), HasSubstr(" GMT"));

  // The method is judged only after the request has been let in: with a key it gives 405, without
  // one the CSRF check answers 403 first.
  for (const char* method : {"PUT", "HEAD"}) {
    auto keyed = h.WithKey(method, "/rest/system/config");
    EXPECT_EQ(keyed.status, 405) << method;
    auto bare = Fetch({.method = method, .url = h.URL("/rest/system/config")});
    EXPECT_EQ(bare.status, 403) << method;
    // An answer to HEAD has no body, so there is text to compare for PUT only.
    if (std::string(method) == "PUT") {
      EXPECT_EQ(keyed.body, "Method not allowed\n");
      EXPECT_EQ(bare.body, "CSRF Error\n");
    }
  }
}

TEST(GUIService, PathTricksNeverSkipTheCSRFCheck) {
  GUIHarness h;
  // Atomic because the handler runs on a thread of the service.
  std::atomic<int> calls{0};
  auto deps = h.Deps();
  deps.extraRoutes = [&](http::ServeMux&, http::ServeMux& post) {
    post.Handle("/rest/t/x", [&](http::ResponseWriter& w, http::Request&) {
      calls++;
      (void)w.Write("reached");
    });
  };
  h.Start(deps);
  // A 301 only points to the clean path, where a new request meets the check like any other; a 403
  // is the check itself. In neither case may the handler run. Fetch reports the redirect itself,
  // so the status seen is that of the first answer.
  struct {
    const char* path;
    long status;
  } cases[] = {
      {"/rest/debug/../t/x", 301},       {"//rest/t/x", 301}, {"/rest//t/x", 403},
      {"/rest/debug%2F..%2Ft%2Fx", 301}, {"/rest/t/x", 403},
  };
  for (const auto& c : cases) {
    auto res = Fetch({.method = "POST", .url = h.URL(c.path), .sendBody = true});
    EXPECT_EQ(res.status, c.status) << c.path;
  }
  EXPECT_EQ(calls, 0);
  // Loading a page hands out a token. With it the same route is reached, so the zero above was not
  // due to a route that did not exist.
  auto page = h.Get("/");
  const std::string token = page.Get("X-CSRF-Token-" + kID5);
  ASSERT_EQ(token.size(), 32u);
  auto res = Fetch({.method = "POST",
                    .url = h.URL("/rest/t/x"),
                    .headers = {"X-CSRF-Token-" + kID5 + ": " + token},
                    .sendBody = true});
  EXPECT_EQ(res.body, "reached");
  EXPECT_EQ(calls, 1);
}

// ---- Filters ----

TEST(GUIService, PreflightAndBrowserProtections) {
  for (bool allowFrames : {false, true}) {
    GUIHarness h;
    h.Cfg().GUI.InsecureAllowFrameLoading = allowFrames;
    h.Start();
    // Browsers send preflights without keys or tokens, so the answer has to come before any check
    // that asks for them.
    auto pre = Fetch({.method = "OPTIONS", .url = h.URL("/rest/system/config")});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(pre.Get("Access-Control-Allow-Methods"), "GET, POST");
    EXPECT_EQ(pre.Get("Access-Control-Allow-Headers"), "Content-Type, X-API-Key");
    EXPECT_EQ(pre.Get("Access-Control-Max-Age"), "600");
    EXPECT_EQ(pre.body, "");
    auto ping = h.WithKey("GET", "/rest/system/ping");
    // A missing header reads as empty: the frame limit is dropped only when the setting allows
    // frames, while the other two protections stay in both cases.
    EXPECT_EQ(ping.Get("X-Frame-Options"), allowFrames ? "" : "SAMEORIGIN");
    EXPECT_EQ(ping.Get("X-XSS-Protection"), "1; mode=block");
    EXPECT_EQ(ping.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(GUIService, HostCheckTable) {
  struct {
    const char* address;
    bool skipHostCheck;
    bool checks;
  } setups[] = {
      {"127.0.0.1:0", false, true},
      {"127.0.0.1:0", true, false},
      {"0.0.0.0:0", false, false},
  };
  for (const auto& s : setups) {
    GUIHarness h;
    h.Cfg().GUI.RawAddress = s.address;
    h.Cfg().GUI.InsecureSkipHostCheck = s.skipHostCheck;
    h.Start();
    // The configured port is 0, so the real one is taken from what follows the last colon of the
    // bound address.
    const std::string port = h.Svc().Addr().substr(h.Svc().Addr().rfind(':') + 1);
    // Case and a trailing dot do not matter. The bracketed IPv6 address counts as local with a
    // port but not without one.
    struct {
      std::string host;
      bool local;
    } hosts[] = {
        {"LOCALHOST:" + port, true}, {"[::1]:" + port, true},        {"localhost.", true},
        {"example.com", false},      {"192.168.1.2:" + port, false}, {"[::1]", false},
    };
    for (const auto& c : hosts) {
      auto res = Fetch({.url = "http://127.0.0.1:" + port + "/rest/system/ping",
                        .headers = {"Host: " + c.host, "X-API-Key: " + std::string(kTestAPIKey)}});
      const bool pass = c.local || !s.checks;
      EXPECT_EQ(res.status, pass ? 200 : 403) << s.address << " " << c.host;
      if (!pass) {
        EXPECT_EQ(res.body, "Host check error\n");
        // The refusal comes before the service adds its own headers, so a stranger does not learn
        // the device ID.
        EXPECT_EQ(res.Get("X-Tarnwick-ID"), "");
      }
    }
  }
}

TEST(GUIService, UseTLSRedirectsPlainRequestsButNotPreflights) {
  GUIHarness h;
  h.Cfg().GUI.RawUseTLS = true;
  h.Start();
  // The redirect target is built from the Host header, port included, and keeps the query. Unlike
  // 301 or 302, a 307 also makes clients repeat the request with the same method.
  auto plain = h.WithKey("GET", "/rest/system/ping?a=b", {"Host: localhost:1234"});
  EXPECT_EQ(plain.status, 307);
  EXPECT_EQ(plain.Get("Location"), "https://localhost:1234/rest/system/ping?a=b");
  EXPECT_EQ(plain.Get("X-Tarnwick-Version"), "");
  // Browsers treat a redirected preflight as a failure, so it is answered on the plain connection.
  auto pre = Fetch({.method = "OPTIONS", .url = h.URL("/rest/system/ping")});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Get("X-Tarnwick-ID"), "");
  auto tls = Fetch({.url = h.URL("/rest/system/ping", true),
                    .headers = {"X-API-Key: " + std::string(kTestAPIKey)}});
  EXPECT_EQ(tls.status, 200);
  EXPECT_EQ(tls.Get("X-Tarnwick-Version"), Build().Version);
  EXPECT_EQ(tls.Get("X-Tarnwick-ID"), testutil::testDeviceID().String());
}

TEST(GUIService, DebugRoutesNeedDebuggingWhichAppliesAtTheNextRequest) {
  GUIHarness h;
  h.Start();
  auto page = h.Get("/");
  const std::string token = "X-CSRF-Token-" + kID5 + ": " + page.Get("X-CSRF-Token-" + kID5);
  // One client for the whole test, so that its connection may be kept from one request to the next
  // across the change of settings.
  CurlClient kept;
  // Neither a token nor a key makes a difference: the switch alone decides.
  for (auto headers : std::vector<std::vector<std::string>>{
           {}, {token}, {"X-API-Key: " + std::string(kTestAPIKey)}}) {
    auto res = kept.Do({.url = h.URL("/rest/debug/x"), .headers = headers});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "Debugging disabled\n");
  }
  // Noted before the change, because WaitNewRun tells the new run from the old one by it.
  const std::string first = h.Svc().Addr();
  auto gui = h.Wrapper()->GUI();
  gui.Debugging = true;
  ASSERT_FALSE(h.Wrapper()->SetGUI(gui).err);
  ASSERT_TRUE(h.WaitNewRun(first));
  // With debugging on, the request gets as far as the router, which does not know this path. It
  // carries no token, so debug routes do not ask for one.
  auto res = kept.Do({.url = h.URL("/rest/debug/x")});
  EXPECT_EQ(res.status, 404);
}

// ---- Answers ----

TEST(SendJSON, Table) {
  struct {
    nlohmann::json value;
    int status;
    std::string body;
  } cases[] = {
      {{{"b", 1}, {"a", {{"z", true}, {"B", nullptr}}}},
       200,
       "{\n  \"a\": {\n    \"B\": null,\n    \"z\": true\n  },\n  \"b\": 1\n}\n"},
      {"<a&b>", 200, "\"\\u003ca\\u0026b\\u003e\"\n"},
      {std::string("x\xff"), 200, "\"x\xef\xbf\xbd\"\n"},
      {nlohmann::json::array({1, 2}), 200, "[\n  1,\n  2\n]\n"},
      {{{"rate", std::nan("")}}, 500, "{\"error\":\"json: unsupported value: NaN\"}\n"},
  };
  for (const auto& c : cases) {
    http::testing::ResponseRecorder w;
    sendJSON(w, c.value);
    EXPECT_EQ(w.Code(), c.status) << c.body;
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Sent().Get("Content-Type"),
              c.status == 200 ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
  }
  // The text gets a line end of its own, and nosniff keeps browsers from guessing another type for
  // it.
  http::testing::ResponseRecorder w;
  http::Error(w, "went wrong", 418);
  EXPECT_EQ(w.Code(), 418);
  EXPECT_EQ(w.Body(), "went wrong\n");
  EXPECT_EQ(w.Sent().Get("X-Content-Type-Options"), "nosniff");
}

TEST(GUIService, MetadataScript) {
  GUIHarness h;
  h.Start();
  auto res = h.WithKey("GET", "/meta.js");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Get("Content-Type"), "application/javascript");
  EXPECT_EQ(res.body,
            "var metadata = {\"deviceID\":\"" + testutil::testDeviceID().String() + "\"};\n");
}

// ---- Login ----

// A clock that records the pauses asked of it and does not wait.
class pauseClock final : public base::Clock {
 public:
  base::Time Now() override { return base::RealClock().Now(); }
  // Calls fn at once on the caller's thread, so a login pause costs the test no time. The lock is
  // released first, so that fn may use the clock again without a deadlock. Nothing is ever
  // pending, which is why the handle is 0 and Cancel answers false.
  uint64_t Schedule(base::Duration d, std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      pauses_.push_back(d);
    }
    fn();
    return 0;
  }
  bool Cancel(uint64_t) override { return false; }
  std::vector<base::Duration> Pauses() {
    std::lock_guard lk(mu_);
    return pauses_;
  }

 private:
  std::mutex mu_;
  std::vector<base::Duration> pauses_;
};

// Builds the header line with its own base64 encoder. Three bytes form a 24-bit number that is cut
// into four 6-bit characters, and a short last group is filled up with equals signs: "ab" gives
// YWI=.
std::string basic(std::string_view userpass) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < userpass.size(); i += 3) {
    // Without the cast, bytes above 0x7f, as in the accented names used below, could be
    // sign-extended and spoil the upper bits.
    uint32_t n = static_cast<uint8_t>(userpass[i]) << 16;
    if (i + 1 < userpass.size()) n |= static_cast<uint8_t>(userpass[i + 1]) << 8;
    if (i + 2 < userpass.size()) n |= static_cast<uint8_t>(userpass[i + 2]);
    out += kB64[n >> 18 & 63];
    out += kB64[n >> 12 & 63];
    out += i + 1 < userpass.size() ? kB64[n >> 6 & 63] : '=';
    out += i + 2 < userpass.size() ? kB64[n & 63] : '=';
  }
  return "Authorization: Basic " + out;
}

// Runs the service with a user name and password that are not plain ASCII, and with a clock that
// turns the pauses after refusals into a list the tests can read.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest() {
    h_.Cfg().GUI.User = "us\xc3\xa9r";                             // "usér"
    h_.Cfg().GUI.Password = bcryptHash("p\xc3\xa4ss", 4).value();  // "päss"
    // Subscribed before the start, so that no attempt can be missed.
    sub_ = h_.Bus().Subscribe(events::kLoginAttempt);
    auto deps = h_.Deps();
    deps.clock = &clock_;
    h_.Start(deps);
  }
  ~LoginTest() override { h_.Bus().Unsubscribe(sub_); }

  // The LoginAttempt posted since the last call, or null.
  nlohmann::json attempt() {
    // Waits a single millisecond and so counts on the event being posted before the answer to the
    // request arrives.
    auto ev = sub_->Poll(base::Milliseconds(1));
    return ev ? *ev->Data : nlohmann::json();
  }

  // Declared before the harness, and so destroyed after it, because the service holds a pointer to
  // this clock.
  pauseClock clock_;
  GUIHarness h_;
  std::shared_ptr<events::Subscription> sub_;
};

TEST_F(LoginTest, APIKeysPassWithoutLogin) {
  auto res = h_.WithKey("GET", "/rest/system/ping");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Get("Access-Control-Allow-Origin"), "*");
  ::setenv("TWGUIAPIKEY", "env-key", 1);
  // The variable is set while the service is already running, so it has to be looked up at the
  // time of a request.
  auto env = h_.Get("/rest/system/ping", {"X-API-Key: env-key"});
  ::unsetenv("TWGUIAPIKEY");
  EXPECT_EQ(env.status, 200);
  // With a semicolon, curl sends the header with an empty value. That must not count as a key.
  auto empty = h_.Get("/rest/system/ping", {"X-API-Key;"});
  EXPECT_EQ(empty.status, 401);
  // Neither the keys nor the empty header count as login attempts.
  EXPECT_EQ(attempt(), nullptr);
}

TEST_F(LoginTest, GoodCredentialsOpenASessionThatANewProcessDoesNotKnow) {
  auto login = h_.Get("/meta.js", {basic("us\xc3\xa9r:p\xc3\xa4ss")});
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(attempt(), (nlohmann::json{{"success", true}, {"username", "us\xc3\xa9r"}}));
  std::string session, csrf;
  for (const auto& c : login.header.Values("Set-Cookie")) {
    if (c.starts_with("sessionid-" + kID5 + "=")) session = c;
    if (c.starts_with("CSRF-Token-" + kID5 + "=")) csrf = c;
  }
  // No page script reads the session; neither cookie goes with requests
  // that other sites start.
  const std::string sessionAttrs = "; HttpOnly; SameSite=Strict";
  ASSERT_TRUE(session.ends_with(sessionAttrs)) << session;
  // Only the name and value go back in a Cookie header, so the attributes are cut off.
  session.resize(session.size() - sessionAttrs.size());
  // The prefix has 10 characters, the ID part 5, the equals sign 1 and the value 32, which makes
  // 48.
  ASSERT_EQ(session.size(), std::string("sessionid-").size() + 5 + 1 + 32) << session;
  ASSERT_TRUE(csrf.ends_with("; SameSite=Strict")) << csrf;
  const std::string token = csrf.substr(csrf.find('=') + 1, kCsrfTokenLength);
  // The session replaces the password only. A request under /rest still needs the CSRF token
  // beside it.
  std::vector<std::string> headers = {"Cookie: " + session, "X-CSRF-Token-" + kID5 + ": " + token};
  EXPECT_EQ(h_.Get("/rest/system/ping", headers).status, 200);
  // A request made with a session is not a login, so it posts no event, and the good login before
  // it was not slowed down.
  EXPECT_EQ(attempt(), nullptr);
  EXPECT_TRUE(clock_.Pauses().empty());

  h_.Stop();
  h_.Start();
  // CSRF tokens are kept in a file, but sessions are not, so the user has to log in again after a
  // restart.
  EXPECT_EQ(h_.Get("/rest/system/ping", headers).status, 401);
}

TEST_F(LoginTest, RefusalsTable) {
  // An event is posted only when the header yields a user and a password; the name is then
  // reported as it was sent. The scheme is matched by case: substr(21) drops "Authorization: Basic
  // " so that the same good credentials follow a lower-case word, and they are refused. Missing
  // padding and a missing colon count as no credentials.
  struct {
    std::string header;
    bool event;
    std::string user;
  } cases[] = {
      {basic("us\xc3\xa9r:wrong"), true, "us\xc3\xa9r"},
      {basic("other:p\xc3\xa4ss"), true, "other"},
      {"Authorization: basic " + basic("us\xc3\xa9r:p\xc3\xa4ss").substr(21), false, ""},
      {"Authorization: Basic !!!!", false, ""},
      {"Authorization: Basic dXNlcg", false, ""},  // no padding
      {basic("no colon"), false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (!c.header.empty()) headers.push_back(c.header);
    auto res = h_.Get("/rest/system/ping", headers);
    EXPECT_EQ(res.status, 401) << c.header;
    EXPECT_EQ(res.body, "Not Authorized\n");
    EXPECT_EQ(res.Get("WWW-Authenticate"), "Basic realm=\"Authorization Required\"");
    EXPECT_EQ(res.Get("X-Tarnwick-ID"), "");
    auto ev = attempt();
    if (c.event) {
      EXPECT_EQ(ev, (nlohmann::json{{"success", false}, {"username", c.user}})) << c.header;
    } else {
      EXPECT_EQ(ev, nullptr) << c.header;
    }
  }
  // Each refusal is delayed by 100 to 199 milliseconds, even one without credentials, so there is
  // one pause for each row.
  auto pauses = clock_.Pauses();
  ASSERT_EQ(pauses.size(), std::size(cases));
  for (auto p : pauses) {
    EXPECT_GE(p.Milliseconds(), 100);
    EXPECT_LE(p.Milliseconds(), 199);
  }
}

TEST_F(LoginTest, LatinOneCredentialsAreAccepted) {
  // Here the accented letters are single Latin-1 bytes and not UTF-8 pairs. They still match the
  // stored UTF-8 name and password, and the event reports the name in UTF-8.
  auto res = h_.Get("/meta.js", {basic("us\xe9r:p\xe4ss")});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(attempt(), (nlohmann::json{{"success", true}, {"username", "us\xc3\xa9r"}}));
}

TEST_F(LoginTest, EveryPathNeedsCredentials) {
  // The debug path gives 401 here and not the 400 that it gives when no login is set up, so
  // credentials are asked for first.
  for (const char* path : {"/", "/meta.js", "/qr/", "/rest/debug/x", "/rest/system/ping"}) {
    EXPECT_EQ(h_.Get(path).status, 401) << path;
  }
}

TEST(Bcrypt, OurHashesAndPublishedVectors) {
  auto hash = bcryptHash("secret");
  ASSERT_TRUE(hash);
  // Seven characters of version and cost, then 53 of salt and digest, make 60. Cost 10 is the
  // default when none is passed.
  EXPECT_THAT(*hash, ::testing::MatchesRegex("\\$2b\\$10\\$.{53}"));
  EXPECT_TRUE(isBcryptHash(*hash));
  EXPECT_TRUE(bcryptMatches(*hash, "secret"));
  EXPECT_FALSE(bcryptMatches(*hash, "Secret"));
  // Covers the prefixes 2a, 2b and 2y, which must all be accepted. The last password is a single
  // byte above 0x7f, where treating characters as signed would give another hash.
  struct {
    const char* hash;
    const char* password;
  } vectors[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2b$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3"},
  };
  for (const auto& v : vectors) {
    EXPECT_TRUE(bcryptMatches(v.hash, v.password)) << v.hash;
    EXPECT_FALSE(bcryptMatches(v.hash, "x")) << v.hash;
  }
  // Looking like the start of a hash is not enough: the bare prefix and the short one fail along
  // with plain text.
  for (const char* text : {"", "$2a$",
                           "$2c$10$"
                           "01234567890123456789012345678901234567890123456789",
                           "$2a$10$short", "plain password"}) {
    EXPECT_FALSE(isBcryptHash(text)) << text;
  }
}

// ---- CSRF ----

TEST(GUIService, CSRFTokensComeWithPagesAndPassRESTRequests) {
  GUIHarness h;
  h.Start();
  auto bare = h.Get("/rest/system/ping");
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(bare.body, "CSRF Error\n");
  auto page = h.Get("/");
  EXPECT_EQ(page.status, 200);  // the page, and the cookie with it
  const std::string token = page.Get("X-CSRF-Token-" + kID5);
  // The same token comes twice, as a header and as a cookie. The cookie lacks HttpOnly, unlike the
  // one for the session, so a page script can read it and send it back in the header.
  EXPECT_EQ(page.Get("Set-Cookie"), "CSRF-Token-" + kID5 + "=" + token + "; SameSite=Strict");
  const std::string header = "X-CSRF-Token-" + kID5 + ": ";
  EXPECT_EQ(h.Get("/rest/system/ping", {header + token}).status, 200);
  // A page request with a valid cookie gets no new token.
  auto again = h.Get("/", {"Cookie: CSRF-Token-" + kID5 + "=" + token});
  EXPECT_EQ(again.Get("Set-Cookie"), "");

  // Pages without cookies push the first token out, unless it is used.
  std::vector<std::string> issued;
  // Only 25 tokens are kept, so 26 new ones push out the first token and issued[0].
  for (int i = 0; i < 26; i++) issued.push_back(h.Get("/").Get("X-CSRF-Token-" + kID5));
  EXPECT_EQ(h.Get("/rest/system/ping", {header + token}).status, 403);
  // issued[1] is now the oldest one left, and using it moves it to the head. The 24 pages that
  // follow then fill the rest of the list: issued[1] survives as the 25th, while issued[2], never
  // used, is gone.
  EXPECT_EQ(h.Get("/rest/system/ping", {header + issued[1]}).status, 200);
  for (int i = 0; i < 24; i++) (void)h.Get("/");
  EXPECT_EQ(h.Get("/rest/system/ping", {header + issued[1]}).status, 200);
  EXPECT_EQ(h.Get("/rest/system/ping", {header + issued[2]}).status, 403);

  // The file: the newest first, at most 25, private; a new service (a new
  // process) accepts them.
  struct stat st;
  ASSERT_EQ(::stat(h.CSRFFile().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::vector<std::string> lines;
  std::ifstream in(h.CSRFFile());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 25u);
  // Issued after the file was read above, so the restart also shows that a token is written out as
  // soon as it is made.
  auto newest = h.Get("/").Get("X-CSRF-Token-" + kID5);
  h.Stop();
  h.Start();
  EXPECT_EQ(h.Get("/rest/system/ping", {header + newest}).status, 200);
}

TEST(CSRFTokens, UsedTokensMoveToTheHeadAndAnUnwritableFileLosesNothingInMemory) {
  fs::testutil::TempDir dir;
  dir.Write("file", "");
  testutil::LogCapture log;
  // The path lies below a plain file, so it can be neither read nor written.
  csrfTokens tokens(dir / "file/csrftokens.txt");
  std::vector<std::string> made;
  for (int i = 0; i < 3; i++) made.push_back(tokens.newCsrfToken());
  // New tokens go to the head, which gives 2, 1, 0. Using 0 then lifts it out of the last place
  // and leaves 0, 2, 1.
  EXPECT_EQ(tokens.Tokens(), (std::vector<std::string>{made[2], made[1], made[0]}));
  EXPECT_TRUE(tokens.validCsrfToken(made[0]));
  EXPECT_EQ(tokens.Tokens(), (std::vector<std::string>{made[0], made[2], made[1]}));
  // A token has to match in full; one without its first character is refused.
  EXPECT_FALSE(tokens.validCsrfToken(made[0].substr(1)));
  EXPECT_FALSE(tokens.validCsrfToken(""));
  // The failed writes are not reported at warning level or otherwise in the captured log.
  EXPECT_EQ(log.text(), "");
}

// ---- The service loop ----

int count(const std::string& text, std::string_view what) {
  // The search goes on one character after each hit, so overlapping matches count as well: "aa" is
  // found twice in "aaa".
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(GUIServiceLoop, GUIChangesRebuildTheListenerOtherChangesDoNot) {
  testutil::LogCapture log;
  GUIHarness h;
  h.Start();
  EXPECT_EQ(count(log.text(), "GUI and API listening on 127.0.0.1:"), 1);
  EXPECT_THAT(log.text(), HasSubstr("Access the GUI via the following URL: http://127.0.0.1:0/"));
  EXPECT_TRUE(h.Svc().WaitStarted());

  const std::string first = h.Svc().Addr();
  auto opts = h.Wrapper()->Options();
  opts.ReconnectIntervalS += 1;
  auto r = h.Wrapper()->SetOptions(opts);
  ASSERT_FALSE(r.err);
  // Waits until the change has been handed to all subscribers. Without this, an unchanged address
  // would only show that nothing had happened yet.
  r.waiter.Wait();
  EXPECT_EQ(h.Svc().Addr(), first);

  auto gui = h.Wrapper()->GUI();
  // The theme has nothing to do with the listener, yet it is part of the GUI settings, and any
  // change there starts a new run.
  gui.Theme = "dark";
  ASSERT_FALSE(h.Wrapper()->SetGUI(gui).err);
  ASSERT_TRUE(h.WaitNewRun(first));
  EXPECT_EQ(count(log.text(), "GUI and API listening on"), 2);
  EXPECT_EQ(h.WithKey("GET", "/rest/system/ping").status, 200);
}

TEST(GUIServiceLoop, ATakenPortWarnsUntilAFreeOneBringsTheGUIBack) {
  testutil::LogCapture log;
  GUIHarness h;
  h.Start();
  // Takes a free port and holds it until the test ends, so the service cannot bind it.
  auto taken = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  auto gui = h.Wrapper()->GUI();
  gui.RawAddress = (*taken)->Addr();
  auto change = h.Wrapper()->SetGUI(gui);
  ASSERT_FALSE(change.err);
  // The commit never waits for the loop.
  change.waiter.Wait();
  // A second warning shows that the loop keeps trying and does not give up after the first
  // failure.
  ASSERT_TRUE(eventually([&] { return count(log.text(), "Starting API/GUI:") >= 2; }));
  // Other commits do not wait either while the port stays taken.
  gui.Theme = "other";
  auto again = h.Wrapper()->SetGUI(gui);
  ASSERT_FALSE(again.err);
  again.waiter.Wait();
  // The address is empty as long as no run is up, which is also how the end of the trouble is
  // noticed below.
  EXPECT_EQ(h.Svc().Addr(), "");

  gui.RawAddress = "127.0.0.1:0";
  ASSERT_FALSE(h.Wrapper()->SetGUI(gui).err);
  ASSERT_TRUE(eventually([&] { return !h.Svc().Addr().empty(); }));
  auto res = h.WithKey("GET", "/rest/system/ping");
  EXPECT_EQ(res.status, 200) << res.error << " " << h.Svc().Addr();
}

TEST(GUIServiceLoop, AnUnresolvableAddressIsRefused) {
  GUIHarness h;
  h.Start();
  // A name that cannot resolve, since .invalid is reserved for that, then a port that is no number
  // and one above 65535. Each is refused when it is set, so the loop never gets to see it.
  for (const char* addr : {"nosuch.invalid:8886", "127.0.0.1:notaport", "127.0.0.1:70000"}) {
    auto gui = h.Wrapper()->GUI();
    gui.RawAddress = addr;
    EXPECT_TRUE(h.Wrapper()->SetGUI(gui).err) << addr;
  }
  // The refused values have left no trace in the configuration.
  EXPECT_EQ(h.Wrapper()->GUI().RawAddress, "127.0.0.1:0");
}

// A connection kept alive must not outlive the settings it was served
// with: it ends with the run that accepted it.
TEST(GUIServiceLoop, KeptConnectionsEndWithTheRunThatAcceptedThem) {
  const std::vector<std::string> key = {"X-API-Key: " + std::string(kTestAPIKey)};
  {
    SCOPED_TRACE("a changed key");
    GUIHarness h;
    h.Start();
    const std::string first = h.Svc().Addr();
    const std::string url = h.URL("/rest/system/ping");
    CurlClient kept;
    ASSERT_EQ(kept.Do({.url = url, .headers = key}).status, 200);
    auto gui = h.Wrapper()->GUI();
    gui.APIKey = "another-key-for-this-test";
    ASSERT_FALSE(h.Wrapper()->SetGUI(gui).err);
    ASSERT_TRUE(h.WaitNewRun(first));
    // Both the URL and the key belong to the old run, so a 200 could only come over the connection
    // that was kept from it.
    EXPECT_NE(kept.Do({.url = url, .headers = key}).status, 200);
  }
  {
    SCOPED_TRACE("stop");
    GUIHarness h;
    h.Start();
    const std::string url = h.URL("/rest/system/ping");
    CurlClient kept;
    ASSERT_EQ(kept.Do({.url = url, .headers = key}).status, 200);
    h.Svc().Stop();
    // Stopping is not instant, so the test waits for the address to be cleared before it tries to
    // connect.
    ASSERT_TRUE(eventually([&] { return h.Svc().Addr().empty(); }));
    // A new connection finds no listener, and the kept one must not be served any longer either.
    EXPECT_NE(Fetch({.url = url, .headers = key}).error, "");
    EXPECT_NE(kept.Do({.url = url, .headers = key}).status, 200);
  }
}

// ---- Logs ----

TEST(GUIService, DebugLinesShowFolderSecretsByTheirLogName) {
  GUIHarness h;
  h.Start();
  const std::string secret = foldersecret::NewSecretKey()->String();
  // The hash is the name under which a folder secret may appear in the log.
  const std::string hash = (*foldersecret::FromString(secret))->Hash();
  testutil::LogCapture log;
  httpLogger().SetDebug("http", true);
  (void)h.WithKey("GET", "/rest/system/ping?folder=" + http::QueryEscape(secret) + "&x=1");
  (void)h.Get("/?folder=" + http::QueryEscape(secret));
  // Switched off again so that later tests do not log each request.
  httpLogger().SetDebug("http", false);
  const std::string text = log.text();
  // The ping answer is 21 bytes long: 2 for the opening line, 17 for the indented member with its
  // line end and 2 for the closing line. The parameter after the secret has to stay as it was.
  EXPECT_THAT(text, HasSubstr("http: GET \"/rest/system/ping?folder=" + hash +
                              "&x=1\": status 200, 21 bytes in "));
  EXPECT_THAT(text, HasSubstr("new CSRF cookie in response to request for /?folder=" + hash));
  // The secret travels in the URL in its escaped form, so that form is searched for as well.
  EXPECT_THAT(text, Not(HasSubstr(secret)));
  EXPECT_THAT(text, Not(HasSubstr(http::QueryEscape(secret))));
}

TEST(AddressIsLocalhost, Table) {
  struct {
    const char* addr;
    bool local;
  } cases[] = {
      {"localhost:8886", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8886", true},
      {"127.1.2.3", true},
      {"127.1.2.3:8886", true},
      {"[::1]:8886", true},
      {"::1", true},
      {"[::1]", false},
      {"0.0.0.0", false},
      {"192.168.1.2", false},
      {"printer:8886", false},
      {"", false},
      {"localhostx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(addressIsLocalhost(c.addr), c.local) << c.addr;
}

}  // namespace
}  // namespace tw::tarnwick
