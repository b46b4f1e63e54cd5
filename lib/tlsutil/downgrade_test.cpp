/*
 * Drives the listener over real loopback sockets with TLS, plain and silent clients. Each test
 * calls Listen first, which sets port_ and listener_ for the Connect and Accept helpers. Connect
 * may precede Accept, as the kernel queues the connection. Several tests choose the identify
 * time-out so that a look ending by itself can be told from one that was ended.
 */
#include "tlsutil/downgrade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "net/pairs_test.h"
#include "tlsutil/context.h"

namespace tw::tlsutil {
namespace {

using namespace std::chrono_literals;
using net::bytes;

class Downgrading : public testing::Test {
 protected:
  void Listen(base::Duration identifyTimeout = kIdentifyTimeout) {
    auto l = net::Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    // Read before the listener is moved away below; port 0 above let the kernel pick a free one.
    port_ = (*l)->Port();
    auto gui = NewGUIContext(net::TestCertificate());
    ASSERT_TRUE(gui) << gui.error().Text();
    listener_ = std::make_unique<DowngradingListener>(std::move(*l), *gui, identifyTimeout);
  }
  std::unique_ptr<net::FdConn> Connect() {
    return std::make_unique<net::FdConn>(net::connectLoopback(port_));
  }
  std::unique_ptr<DowngradedConn> Accept() {
    auto c = listener_->Accept();
    // Records the failure and returns null, so callers still have to check the pointer before
    // using it.
    if (!c) ADD_FAILURE() << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  // Reads up to and including the first line feed.
  static std::string readLine(net::Conn& c) {
    std::string line;
    uint8_t b[1];
    // Reads byte by byte so that nothing after the line feed is consumed. On an error or end of
    // stream the partial line is returned, and the caller's comparison fails.
    while (line.empty() || line.back() != '\n') {
      if (base::ReadFull(c, b)) break;
      line.push_back(static_cast<char>(b[0]));
    }
    return line;
  }

  int port_ = 0;
  std::unique_ptr<DowngradingListener> listener_;
};

TEST_F(Downgrading, AClientOpeningWithTLSGetsATLSServer) {
  Listen();
  auto client = net::TLSConn::Client(Connect(), net::DeviceContext());
  // The client's write needs the server's half of the handshake, which this thread supplies only
  // later, so it runs on its own.
  auto clientSide = std::async(std::launch::async, [&] {
    if (auto err = client->Write(bytes("ping\n"))) return err.Text();
    return readLine(*client);
  });
  auto conn = Accept();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->IsTLS());
  ASSERT_NE(conn->TLS(), nullptr);
  EXPECT_EQ(readLine(*conn), "ping\n");
  ASSERT_FALSE(conn->Write(bytes("pong\n")));
  EXPECT_EQ(clientSide.get(), "pong\n");
}

TEST_F(Downgrading, AnHTTPClientGetsThePlainConnectionWithItsWholeRequestLine) {
  Listen();
  auto client = Connect();
  ASSERT_FALSE(client->Write(bytes("GET /rest/system/ping HTTP/1.1\r\n")));
  auto conn = Accept();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->IsTLS());
  EXPECT_EQ(conn->TLS(), nullptr);
  // The leading "G" was consumed by the look; finding it here shows it was put back.
  EXPECT_EQ(readLine(*conn), "GET /rest/system/ping HTTP/1.1\r\n");
}

TEST_F(Downgrading, AClientSilentForASecondIsPlainWithoutError) {
  Listen();
  auto client = Connect();
  auto conn = Accept();
  ASSERT_TRUE(conn);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(conn->IsTLS());
  // A little under the one-second default, to allow for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  // What it sends later reaches the plain connection.
  ASSERT_FALSE(client->Write(bytes("late\n")));
  // This also shows that the look's expired deadline was lifted, since otherwise the read would
  // fail at once.
  EXPECT_EQ(readLine(*conn), "late\n");
}

TEST_F(Downgrading, TheCallersReadDeadlineOutlivesTheLook) {
  Listen();
  auto client = Connect();
  auto conn = Accept();
  ASSERT_TRUE(conn);
  conn->SetReadDeadline(base::RealClock().Now().Add(base::Milliseconds(300)));
  ASSERT_FALSE(client->Write(bytes("G")));
  uint8_t b[2];
  // This read does the look itself, then returns just the replayed "G" although the buffer holds
  // two bytes.
  auto n = conn->Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(b[0], 'G');
  n = conn->Read(b);  // nothing more comes
  // The client stays open and silent, so with no deadline restored this read would block for good.
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), net::ErrDeadline);
}

TEST_F(Downgrading, CloseEndsTheLookAtOnce) {
  // With 60 seconds to wait, a look that ends within the 10 seconds allowed below was ended by
  // Close and not by its time-out.
  Listen(base::Seconds(60));
  auto client = Connect();
  auto conn = Accept();
  ASSERT_TRUE(conn);
  auto look = std::async(std::launch::async, [&] { return conn->IsTLS(); });
  EXPECT_EQ(look.wait_for(20ms), std::future_status::timeout);
  conn->Close();
  ASSERT_EQ(look.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(look.get());
  uint8_t b[1];
  EXPECT_EQ(conn->Read(b).error(), net::ErrClosed);
}

TEST_F(Downgrading, AcceptNoWrapTLSTellsTheKindOrWhyItCannot) {
  // Kept short because the row that sends nothing waits it out in full.
  Listen(base::Milliseconds(100));
  struct Row {
    std::string sends;
    bool isTLS;
    base::Error err;
  } rows[] = {
      {"\x16\x03\x01", true, {}},
      {"GET ", false, {}},
      {"", false, ErrIdentificationFailed},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sends);
    auto client = Connect();
    ASSERT_FALSE(client->Write(bytes(r.sends)));
    auto got = listener_->AcceptNoWrapTLS();
    // Holds for the failing row too: the caller gets the connection along with the error.
    ASSERT_TRUE(got.conn);
    EXPECT_EQ(got.isTLS, r.isTLS);
    EXPECT_EQ(got.err, r.err);
    if (!r.sends.empty()) {  // the first byte is handed out first, alone
      uint8_t b[8];
      auto n = got.conn->Read(b);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 1u);
      EXPECT_EQ(b[0], static_cast<uint8_t>(r.sends[0]));
    }
  }
}

// The look at a silent client runs on that client's own task: the accept
// loop goes on, and a second client is served meanwhile.
TEST_F(Downgrading, ASilentClientHoldsUpNoOneElse) {
  Listen(base::Seconds(60));
  std::atomic<bool> firstDone{false};
  std::promise<std::string> secondLine;
  std::vector<std::thread> tasks;
  std::thread acceptLoop([&] {
    for (int i = 0; i < 2; i++) {
      auto c = listener_->Accept();
      if (!c) return;
      tasks.emplace_back([&, i, conn = std::shared_ptr<DowngradedConn>(std::move(*c))] {
        conn->IsTLS();
        if (i == 0) {
          // Set only once the look at the silent client has returned, so it stays false while that
          // look is pending.
          firstDone = true;
        } else {
          secondLine.set_value(readLine(*conn));
        }
      });
    }
  });
  auto silent = Connect();
  // Served in order: the silent client is accepted first.
  auto second = Connect();
  ASSERT_FALSE(second->Write(bytes("GET /two HTTP/1.1\r\n")));
  auto line = secondLine.get_future();
  ASSERT_EQ(line.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(line.get(), "GET /two HTTP/1.1\r\n");
  // The second client's line arrived while the first look was still waiting, which its 60-second
  // limit leaves ample time for.
  EXPECT_FALSE(firstDone);
  silent.reset();  // its look ends with the connection
  // The accept loop is what appends to tasks, so it must end before the vector is walked.
  acceptLoop.join();
  for (auto& t : tasks) t.join();
  EXPECT_TRUE(firstDone);
}

}  // namespace
}  // namespace tw::tlsutil
