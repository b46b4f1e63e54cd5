/*
 * Registers with one relay and then serves it until a stop, a timeout or an error. Serve is a
 * single pass through connect, join and serveJoined, with no retry. A stop reaches the work in two
 * ways: until the join is done a callback closes conn_ under the blocked call, afterwards the
 * loop's select sees it. Other threads read status, error and queue under mut_, while connMu_
 * guards the connection being set up and runMu_ the flag that Stop waits on.
 */
#include "relay/client/static.h"

#include <fmt/core.h>

#include <chrono>
#include <thread>

#include "base/select.h"
#include "dialer/public.h"
#include "net/ip.h"
#include "rand/pseudo.h"
#include "relay/client/debug.h"
#include "relay/protocol/protocol.h"

namespace tw::relay::client {

namespace {

const base::Error errTimedOut = base::NewError("timed out");

}  // namespace

// The null test for closeInvitationsOnFinish_ must run before invitations is moved from. Members
// are initialized in the order of their declaration, so that field has to stay declared ahead of
// invitations_.
staticClient::staticClient(util::URL uri, net::TLSContext config,
                           std::shared_ptr<InvitationQueue> invitations,
                           base::Duration connectTimeout, base::Clock& clock)
    : uri_(std::make_shared<const util::URL>(std::move(uri))),
      config_(std::move(config)),
      closeInvitationsOnFinish_(invitations == nullptr),
      connectTimeout_(connectTimeout),
      clock_(clock),
      invitations_(invitations ? std::move(invitations) : std::make_shared<InvitationQueue>(0)) {
  // Made once and never renewed, so a client that has been stopped cannot serve again.
  auto [ctx, raise] = base::WithCancel(base::Background());
  stop_ = ctx;
  raiseStop_ = std::move(raise);
}

// Raises the stop but does not wait, so Serve must have returned before the client is destroyed.
staticClient::~staticClient() { raiseStop_(); }

void staticClient::setErr(base::Error err) {
  std::unique_lock g(mut_);
  err_ = std::move(err);
}

// Closing tells receivers on an owned queue that no more will come; the fresh one gives a later
// Serve an open queue, so owners must call Invitations again. A queue passed in by the caller is
// left open.
void staticClient::cleanup() {
  std::unique_lock g(mut_);
  if (closeInvitationsOnFinish_) {
    invitations_->Close();
    invitations_ = std::make_shared<InvitationQueue>(0);
  }
}

void staticClient::Serve() {
  {
    std::lock_guard g(runMu_);
    serving_ = true;
  }
  // On every way out: the owned queue ends, then Stop may return.
  struct finish {
    staticClient* c;
    ~finish() {
      c->cleanup();
      {
        std::lock_guard g(c->runMu_);
        c->serving_ = false;
      }
      c->runCv_.notify_all();
    }
  } finished{this};
  // serving_ is set before this check, and Stop raises the stop before it looks at serving_. So
  // either Stop waits for this run, or this run sees the stop and ends here.
  if (stop_.Done()) return;

  // Until the join is done a stop cuts the connection short; from then on
  // the loop acts on it.
  const uint64_t cut = stop_.AddCallback([this] {
    std::lock_guard g(connMu_);
    if (conn_) (void)conn_->Close();
  });
  auto forget = [this] {
    std::lock_guard g(connMu_);
    conn_ = nullptr;
  };

  if (auto err = connect()) {
    stop_.RemoveCallback(cut);
    forget();
    // A connection cut by a stop is no failure.
    if (stop_.Done()) return setErr({});
    l().Infof("Could not connect to relay {}: {}", uri_->String(), err);
    return setErr(err);
  }
  std::shared_ptr<net::TLSConn> conn;
  {
    std::lock_guard g(connMu_);
    conn = conn_;
  }
  l().Debugln(String(), "connected", conn->RemoteAddr());
  if (auto err = join(*conn)) {
    stop_.RemoveCallback(cut);
    (void)conn->Close();
    forget();
    if (stop_.Done()) return setErr({});
    l().Infof("Could not join relay {}: {}", uri_->String(), err);
    return setErr(err);
  }
  stop_.RemoveCallback(cut);
  // A stop that came as the join finished may have cut the connection
  // already; that is no failure either.
  if (stop_.Done()) {
    (void)conn->Close();
    forget();
    return setErr({});
  }
  // The deadline from connect would otherwise end the reads: with a connectTimeout_ of 10 seconds,
  // a relay quiet for 11 would be lost although kMessageTimeout allows 2 minutes. From here the
  // loop's timer bounds the silence.
  conn->SetReadDeadline({});
  conn->SetWriteDeadline({});

  l().Infof("Joined relay {}://{}", uri_->Scheme, uri_->Host);
  {
    // Set before the loop starts, because serveJoined takes a connected_ that is still true at its
    // end to mean that the connection failed by itself.
    std::unique_lock g(mut_);
    connected_ = true;
  }
  serveJoined(conn);
  forget();
  l().Infof("Disconnected from relay {}://{}", uri_->Scheme, uri_->Host);
}

base::Error staticClient::connect() {
  if (uri_->Scheme != "relay") return base::NewError("Unsupported relay schema: " + uri_->Scheme);
  const auto start = std::chrono::steady_clock::now();
  auto tcp = dialer::DialTimeout("tcp", uri_->Host, connectTimeout_);
  if (!tcp) return tcp.error();
  {
    // Covers the TCP connect alone, without the TLS handshake, and is kept even if the handshake
    // then fails.
    std::unique_lock g(mut_);
    latency_ = std::chrono::steady_clock::now() - start;
  }
  std::shared_ptr<net::TLSConn> tls = net::TLSConn::Client(std::move(*tcp), config_);
  const base::Time deadline = base::RealClock().Now().Add(connectTimeout_);
  tls->SetReadDeadline(deadline);
  tls->SetWriteDeadline(deadline);
  {
    std::lock_guard g(connMu_);
    conn_ = tls;
  }
  // A stop raised before conn_ was set found nothing to close in its callback. This check catches
  // it, and the handshake then fails at once instead of running to its deadline.
  if (stop_.Done()) (void)tls->Close();
  if (auto err = performHandshakeAndValidation(*tls, *uri_)) {
    (void)tls->Close();
    return err;
  }
  return {};
}

base::Error staticClient::join(net::TLSConn& conn) {
  if (auto err = protocol::WriteMessage(conn, protocol::JoinRelayRequest{})) return err;
  auto m = protocol::ReadMessage(conn);
  if (!m) return m.error();
  // Kept as an error value of its own, so that callers can tell a full relay from a refusal with a
  // code.
  if (std::holds_alternative<protocol::RelayFull>(*m)) return ErrRelayFull;
  if (auto* r = std::get_if<protocol::Response>(&*m)) {
    if (r->Code == 0) return {};
    return base::NewError(fmt::format("Incorrect response code {}: {}", r->Code, r->Message));
  }
  return base::NewError("protocol error: expecting response got " + protocol::MessageString(*m));
}

void staticClient::disconnect(net::TLSConn& conn) {
  l().Debugln(String(), "disconnecting");
  {
    std::unique_lock g(mut_);
    connected_ = false;
  }
  (void)conn.Close();
}

void staticClient::serveJoined(const std::shared_ptr<net::TLSConn>& conn) {
  base::Chan<protocol::Message> msgs(0);
  // Room for one error, and the reader posts just one before it returns. So TrySend never loses
  // it, and the reader can end even when nobody is receiving yet.
  base::Chan<base::Error> errs(1);
  auto [readerCtx, cancelReader] = base::WithCancel(base::Background());
  // The only reader of the connection. A disconnect cancels its hand-over
  // as well as its read, so it always ends with an error posted.
  std::jthread reader([&msgs, &errs, conn, rctx = readerCtx] {
    for (;;) {
      auto m = protocol::ReadMessage(*conn);
      if (!m) {
        (void)errs.TrySend(m.error());
        return;
      }
      if (auto err = msgs.Send(std::move(*m), rctx)) {
        (void)errs.TrySend(err);
        return;
      }
    }
  });
  // Both steps are needed: closing wakes a reader blocked in ReadMessage, cancelling wakes one
  // that is waiting to hand over a message.
  auto drop = [&] {
    disconnect(*conn);
    cancelReader();
  };

  base::Timer timer = clock_.NewTimer(kMessageTimeout);
  bool disconnected = false;
  base::Error readErr;
  for (;;) {
    if (disconnected) {
      auto e = errs.Recv();
      readErr = e ? *e : e.error();
      break;
    }
    protocol::Message m;
    bool ok = false;
    bool errOK = false;
    base::Error e;
    // Fair, so that a relay that never stops talking cannot starve a stop.
    const int hit = base::SelectFair(rand::Pseudo(), msgs.OnRecv(&m, &ok), stop_.OnDone(),
                                     timer.C().OnRecv(), errs.OnRecv(&e, &errOK));
    // hit is the position in the argument list: 0 a message, 1 the stop, 2 the timer, 3 the
    // reader's error.
    if (hit == 3) {
      readErr = e;
      break;
    }
    if (hit == 1) {
      l().Debugln(String(), "stopping");
      setErr({});
      drop();
      disconnected = true;
      continue;
    }
    if (hit == 2) {
      l().Debugln(String(), "timed out");
      drop();
      disconnected = true;
      setErr(errTimedOut);
      continue;
    }
    if (!ok) continue;  // not reached: the queue closes only below
    // Stop fails if the timer has already fired, for instance just as this message was picked. Its
    // tick must then be taken out, or the next round would read it as a timeout despite the Reset.
    if (!timer.Stop()) (void)timer.C().TryRecv();
    timer.Reset(kMessageTimeout);
    l().Debugf("{} received message {}", String(), protocol::MessageKind(m));
    if (std::holds_alternative<protocol::Ping>(m)) {
      if (auto err = protocol::WriteMessage(*conn, protocol::Pong{})) {
        l().Infoln("Relay write:", err);
        setErr(err);
        drop();
        disconnected = true;
        continue;
      }
      l().Debugln(String(), "sent pong");
    } else if (std::holds_alternative<protocol::RelayFull>(m)) {
      l().Infof("Disconnected from relay {} due to it becoming full.", uri_->String());
      setErr(base::NewError("Relay full"));
      drop();
      disconnected = true;
    } else if (auto* inv = std::get_if<protocol::SessionInvitation>(&m)) {
      // Done before queuing, since JoinSession dials the address as it stands. Owners must keep
      // receiving: while the Send waits, this loop answers no pings.
      fillInvitationAddress(*inv, *conn);
      // Waits for the owner to take it; a stop drops it and is acted on next.
      (void)Invitations()->Send(std::move(*inv), stop_);
    } else {
      const std::string text = protocol::MessageString(m);
      l().Infoln("Relay: protocol error: unexpected message %v", text);
      setErr(base::NewError("protocol error: unexpected message " + text));
      drop();
      disconnected = true;
    }
  }

  // The loop is left only once the reader's error has been received, and posting it is the
  // reader's last act. So nothing is sent on a closed queue, and the join does not block.
  msgs.Close();
  errs.Close();
  cancelReader();
  reader.join();
  bool failedByItself = false;
  {
    std::unique_lock g(mut_);
    // Still true if the loop never dropped the connection itself, for example when the relay
    // closed it: then the reader's error is the cause. After a stop it is already false and err_
    // ends empty.
    if (connected_) {
      failedByItself = true;
      connected_ = false;
      err_ = readErr;
    } else {
      err_ = {};
    }
  }
  if (failedByItself) {
    (void)conn->Close();
    l().Infof("Disconnecting from relay {} due to error: {}", uri_->String(), readErr);
  }
}

// Returns at once when Serve is not running. It must not be called on the thread that runs Serve,
// which would wait for itself forever.
void staticClient::Stop() {
  raiseStop_();
  std::unique_lock g(runMu_);
  runCv_.wait(g, [this] { return !serving_; });
}

base::Error staticClient::Error() const {
  std::shared_lock g(mut_);
  return err_;
}

std::shared_ptr<InvitationQueue> staticClient::Invitations() const {
  std::shared_lock g(mut_);
  return invitations_;
}

base::Duration staticClient::Latency() const {
  std::shared_lock g(mut_);
  return latency_;
}

bool staticClient::StatusOK() const {
  std::shared_lock g(mut_);
  return connected_;
}

std::string staticClient::String() const {
  // The object's address tells apart the log lines of two clients of the same relay.
  return fmt::format("StaticClient:{}@{}", static_cast<const void*>(this), uri_->String());
}

}  // namespace tw::relay::client
