/*
 * Checks TLS contexts by the suites they list and by real handshakes over loopback sockets. The
 * handshake tests pair a client context with a server context through handshake() or TLSPair, then
 * look at the errors, peer certificates, suite or tickets that come out. foreign() supplies peers
 * set up with bare OpenSSL calls, so their version range and callbacks are under the test's
 * control. The ticketsSeen counter is shared state and has to be zeroed before each handshake that
 * is counted.
 */
#include "tlsutil/context.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <future>

#include "net/pairs_test.h"

namespace tw::tlsutil {
namespace {

using net::DeviceContext;
using net::TestCertificate;
using net::TLSPair;

// The TLS 1.2 suites a context offers, in its order.
std::vector<uint16_t> tls12Suites(const net::TLSContext& ctx) {
  std::vector<uint16_t> out;
  // The list still belongs to the context, so it is not freed here.
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx.Native());
  for (int i = 0; i < sk_SSL_CIPHER_num(list); i++) {
    // The protocol id is the two-byte number used on the wire. 0xC02F >> 8 is 0xC0 and is kept;
    // 0x1301 >> 8 is 0x13 and is left out.
    auto id = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i)));
    if ((id >> 8) != 0x13) out.push_back(id);  // 0x13xx are TLS 1.3's own
  }
  return out;
}

net::TLSContext build(const ContextSettings& s) {
  auto ctx = BuildContext(s);
  if (!ctx) base::Bug("context: " + ctx.error().Text());
  return *ctx;
}

// A context made here with OpenSSL directly, as another program's client
// or server would be.
net::TLSContext foreign(bool server, int minVersion, int maxVersion) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  // Newer OpenSSL releases refuse TLS 1.1 and older above security level 0. Without this the
  // client could not even make its offer, and the refusal test would prove nothing about the
  // server.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, minVersion);
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  if (server) {
    const auto& cert = TestCertificate();
    // OpenSSL parses the DER bytes into a certificate of its own and takes its own reference to
    // the key, so cert keeps what it owns.
    SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(cert.Leaf().size()), cert.Leaf().data());
    SSL_CTX_use_PrivateKey(ctx, cert.PrivateKey());
  }
  return net::TLSContext(ctx);
}

// Both handshakes of a session over loopback; their two outcomes.
std::pair<base::Error, base::Error> handshake(const net::TLSContext& clientCtx,
                                              const net::TLSContext& serverCtx,
                                              std::unique_ptr<net::TLSConn>* keepClient = nullptr,
                                              std::unique_ptr<net::TLSConn>* keepServer = nullptr) {
  auto [c, s] = net::TCPPair();
  auto client = net::TLSConn::Client(std::move(c), clientCtx);
  auto server = net::TLSConn::Server(std::move(s), serverCtx);
  // The client runs on a second thread because each side blocks waiting for the other's messages;
  // one after the other on a single thread, the first would just time out.
  auto hs = std::async(std::launch::async,
                       [conn = client.get()] { return conn->HandshakeWithin(base::Seconds(10)); });
  auto serverErr = server->HandshakeWithin(base::Seconds(10));
  if (serverErr) server->Close();  // the client may wait for more
  auto clientErr = hs.get();
  // hs.get() has already ended the lambda's use of the raw client pointer, so from here the
  // connections may be handed out or destroyed.
  if (keepClient) *keepClient = std::move(client);
  if (keepServer) *keepServer = std::move(server);
  return {clientErr, serverErr};
}

TEST(DeviceContext, OffersTheTenSuitesInOrder) {
  EXPECT_EQ(tls12Suites(DeviceContext()),
            (std::vector<uint16_t>{0xCCA8, 0xCCA9, 0xC030, 0xC02C, 0xC02F, 0xC02B, 0xC013, 0xC009,
                                   0xC014, 0xC00A}));
}

TEST(GUIContext, OffersItsSuitesThatThisBuildHasInTheirOrder) {
  auto ctx = NewGUIContext(TestCertificate());
  ASSERT_TRUE(ctx) << ctx.error().Text();
  const std::vector<uint16_t> listed = {0xC02F, 0xC02B, 0xC013, 0xC009, 0xC014,
                                        0xC00A, 0x002F, 0x0035, 0xC012, 0x000A};
  auto got = tls12Suites(*ctx);
  // A subsequence of the list, holding at least every AES suite.
  auto it = listed.begin();
  for (uint16_t id : got) {
    // The search resumes at the previous match, which is what enforces the order: after 0xC013 at
    // index 2, a late 0xC02B (index 1) is no longer found and the test stops.
    it = std::find(it, listed.end(), id);
    ASSERT_NE(it, listed.end()) << std::hex << id << " out of order or not listed";
  }
  // The first eight listed suites must all be present; only the last two may be missing. The min
  // keeps the range inside a shorter result, which then fails the comparison instead of being read
  // past its end.
  EXPECT_EQ(std::vector<uint16_t>(got.begin(), got.begin() + std::min<size_t>(8, got.size())),
            std::vector<uint16_t>(listed.begin(), listed.begin() + 8));
}

TEST(DeviceContext, BothSidesAgreeOnBEPAndKnowThePeerByItsCertificate) {
  auto [client, server] = TLSPair();
  EXPECT_EQ(client->NegotiatedProtocol(), "bep/1.0");
  EXPECT_EQ(server->NegotiatedProtocol(), "bep/1.0");
  auto certs = server->PeerCertificates();
  ASSERT_EQ(certs.size(), 1u);
  // The result is true on a mismatch, so the certificate fits "tarnwick" and not "other".
  EXPECT_FALSE(net::VerifyHostname(certs[0], "tarnwick"));
  EXPECT_TRUE(net::VerifyHostname(certs[0], "other"));
}

TEST(DeviceContext, ClientWithoutACertificateIsLetThroughWithNone) {
  auto settings = DeviceSettings(TestCertificate());
  settings.certificate = Certificate();
  std::unique_ptr<net::TLSConn> client, server;
  auto [clientErr, serverErr] = handshake(build(settings), DeviceContext(), &client, &server);
  ASSERT_FALSE(clientErr) << clientErr.Text();
  ASSERT_FALSE(serverErr) << serverErr.Text();
  // The server asks for a certificate but does not insist on one, so code that needs the peer's
  // identity has to handle an empty list.
  EXPECT_EQ(server->PeerCertificates().size(), 0u);
  EXPECT_EQ(client->PeerCertificates().size(), 1u);
}

TEST(Contexts, AClientOfferingOnlyTLS11IsRefused) {
  auto tls11 = foreign(false, TLS1_1_VERSION, TLS1_1_VERSION);
  // The client itself can speak TLS 1.1 with a server that allows it.
  ASSERT_FALSE(handshake(tls11, foreign(true, TLS1_VERSION, TLS1_1_VERSION)).second);
  auto gui = NewGUIContext(TestCertificate());
  ASSERT_TRUE(gui);
  for (const auto& [name, ctx] : {std::pair{"device", DeviceContext()}, std::pair{"gui", *gui}}) {
    SCOPED_TRACE(name);
    auto [clientErr, serverErr] = handshake(tls11, ctx);
    EXPECT_TRUE(clientErr);
    ASSERT_TRUE(serverErr);
    // The error text ties the refusal to the protocol version rather than to, say, a lack of
    // shared ciphers.
    EXPECT_NE(serverErr.Text().find("protocol"), std::string::npos) << serverErr.Text();
  }
}

// Atomic because the callback runs on the thread that drives the client, which during the
// handshake is the async one.
std::atomic<int> ticketsSeen{0};

int countTicket(SSL*, SSL_SESSION* s) {
  // A TLS 1.2 session can also be new with just a session id and no ticket; such a session must
  // not count.
  if (SSL_SESSION_has_ticket(s)) ticketsSeen++;
  return 0;  // not kept
}

TEST(Contexts, DeviceServersIssueNoResumptionTicket) {
  auto gui = NewGUIContext(TestCertificate());
  ASSERT_TRUE(gui);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    // The GUI's server does issue them: the client would notice.
    for (const auto& [name, serverCtx, issues] :
         {std::tuple{"device", DeviceContext(), false}, std::tuple{"gui", *gui, true}}) {
      SCOPED_TRACE(std::string(name) + " TLS " + std::to_string(version));
      auto clientCtx = foreign(false, version, version);
      // OpenSSL calls the new-session callback on a client only when client caching is on, and it
      // is off by default.
      SSL_CTX_set_session_cache_mode(clientCtx.Native(), SSL_SESS_CACHE_CLIENT);
      SSL_CTX_sess_set_new_cb(clientCtx.Native(), countTicket);
      ticketsSeen = 0;
      std::unique_ptr<net::TLSConn> client, server;
      auto [clientErr, serverErr] = handshake(clientCtx, serverCtx, &client, &server);
      ASSERT_FALSE(clientErr) << clientErr.Text();
      ASSERT_FALSE(serverErr) << serverErr.Text();
      // TLS 1.3 sends tickets after the handshake: read past them.
      ASSERT_FALSE(server->Write(net::bytes("x")));
      uint8_t b[1];
      // Tickets travel ahead of the "x" in the stream, so once this byte is read the client has
      // processed them and the counter is final.
      ASSERT_FALSE(base::ReadFull(*client, b));
      EXPECT_EQ(ticketsSeen > 0, issues);
    }
  }
}

TEST(DeviceContext, TLS12WithECDSACertificatesNegotiatesChaCha20) {
  auto a = NewDeviceContext(TestCertificate());
  auto b = NewDeviceContext(TestCertificate());
  ASSERT_TRUE(a && b);
  // With TLS 1.3 allowed, the two would settle on one of its own suites and the order of the TLS
  // 1.2 list would go untested.
  SSL_CTX_set_max_proto_version(a->Native(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(b->Native(), TLS1_2_VERSION);
  auto [client, server] = TLSPair(*a, *b);
  // 0xCCA8 comes first but needs an RSA certificate.
  EXPECT_EQ(client->CipherSuite(), 0xCCA9);
  EXPECT_EQ(server->CipherSuite(), 0xCCA9);
}

}  // namespace
}  // namespace tw::tlsutil

namespace tw::tlsutil {
namespace {

TEST(ContextCertificate, GivesBackWhatTheContextPresents) {
  const auto& cert = net::TestCertificate();
  auto ctx = NewDeviceContext(cert);
  ASSERT_TRUE(ctx);
  Certificate got = ContextCertificate(*ctx);
  ASSERT_FALSE(got.Empty());
  EXPECT_EQ(got.Chain(), cert.Chain());
  // EVP_PKEY_eq answers 1 for equal keys and 0 or a negative number otherwise, hence the
  // comparison with 1.
  EXPECT_EQ(EVP_PKEY_eq(got.PrivateKey(), cert.PrivateKey()), 1);
  // Settings built from it present the same certificate again.
  auto again = NewGUIContext(got);
  ASSERT_TRUE(again) << again.error().Text();
  // A context without a certificate gives an empty Certificate, not a failure.
  EXPECT_TRUE(ContextCertificate(build(ContextSettings{})).Empty());
}

}  // namespace
}  // namespace tw::tlsutil
