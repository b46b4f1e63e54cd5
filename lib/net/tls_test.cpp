/*
 * Tests TLS connections over connected socket pairs, and the host name check on bare certificate
 * bytes. The connection tests take both ends from a pair helper, drive a handshake and judge it by
 * the peer certificates or by the text of the error.
 */
#include "net/tls.h"

#include <gtest/gtest.h>

#include <future>

#include "net/pairs_test.h"
#include "tlsutil/context.h"

namespace tw::net {
namespace {

TEST(TLSConn, PeerCertificatesCountTheLeafAndTheChainOnBothSides) {
  // A client that sends its certificate with one more behind it.
  const auto& own = TestCertificate();
  // The same leaf listed twice is enough for the server to count two. The key still belongs to the
  // test certificate, so the deleter does nothing; a freeing one would release a key that is still
  // in use.
  tlsutil::Certificate chained({own.Leaf(), own.Leaf()},
                               std::shared_ptr<evp_pkey_st>(own.PrivateKey(), [](auto*) {}));
  auto ctx = tlsutil::NewDeviceContext(chained);
  ASSERT_TRUE(ctx) << ctx.error().Text();
  auto [client, server] = TLSPair(*ctx, DeviceContext());
  EXPECT_EQ(server->PeerCertificates().size(), 2u);
  ASSERT_EQ(client->PeerCertificates().size(), 1u);
  EXPECT_EQ(client->PeerCertificates()[0], own.Leaf());
  EXPECT_EQ(server->PeerCertificates()[0], own.Leaf());
}

TEST(TLSConn, TimedHandshakeGivesUpOnASilentPeerAndClearsTheDeadlines) {
  auto [c, s] = TCPPair();
  auto server = TLSConn::Server(std::move(s), DeviceContext());
  auto err = server->HandshakeWithin(base::Milliseconds(100));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrDeadline)) << err.Text();
  EXPECT_EQ(err.Text(), "tls handshake: i/o timeout");
  // The failure sticks; the deadline does not.
  EXPECT_EQ(server->Handshake(), err);
  uint8_t buf[1];
  // With a deadline left over from the handshake, this read would end at once with an error; still
  // waiting after 50 ms shows that it was cleared. The byte written next lets it finish.
  auto read =
      std::async(std::launch::async, [&, conn = &server->Underlying()] { return conn->Read(buf); });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_FALSE(c->Write(bytes("x")));
  EXPECT_TRUE(read.get());
}

TEST(TLSConn, HandshakeWithAPeerThatSpeaksNoTLSFailsWithTheReason) {
  auto [c, s] = TCPPair();
  auto client = TLSConn::Client(std::move(c), DeviceContext());
  auto junk = std::async(std::launch::async, [conn = s.get()] {
    // Five bytes are one TLS record header, so the plain text reply goes out only after the client
    // has begun its handshake.
    uint8_t hello[5];
    (void)base::ReadFull(*conn, hello);
    return conn->Write(bytes("HTTP/1.1 400 Bad Request\r\n\r\n"));
  });
  auto err = client->HandshakeWithin(base::Seconds(10));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("tls: ")) << err.Text();
  EXPECT_FALSE(junk.get());
}

TEST(VerifyHostname, ChecksTheCommonNameOfACertificateWithoutAltNames) {
  const auto& leaf = TestCertificate().Leaf();  // made for "tarnwick"
  // An error converts to true, so EXPECT_FALSE means that the name was accepted; letter case does
  // not count.
  EXPECT_FALSE(VerifyHostname(leaf, "tarnwick"));
  EXPECT_FALSE(VerifyHostname(leaf, "TARNWICK"));
  auto err = VerifyHostname(leaf, "other");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "x509: certificate is valid for tarnwick, not other");
  EXPECT_TRUE(VerifyHostname(leaf, "127.0.0.1"));
  EXPECT_TRUE(VerifyHostname(std::vector<uint8_t>{1, 2, 3}, "tarnwick"));
}

}  // namespace
}  // namespace tw::net
