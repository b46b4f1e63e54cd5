/*
 * Keeps a client registered at a relay and turns the invitations it receives into TLS connections
 * on conns_. Serve repeats serveClient with a pause between rounds; serveClient runs the client on
 * its own thread, reads its invitations and gives each to a pool task that runs serveInvitation.
 * Stop, Error and WANAddresses may be called meanwhile and reach the current client through
 * client_, guarded by mut_. Shutdown has a fixed order: the client's queue ends, open handshakes
 * are closed, the pool is stopped and the client's thread joined.
 */
#include "connections/relay_listen.h"

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "base/select.h"
#include "base/taskpool.h"
#include "connections/debug.h"
#include "dialer/public.h"
#include "relay/client/methods.h"
#include "tlsutil/context.h"

namespace tw::connections {

std::shared_ptr<genericListener> relayListenerFactory::New(const util::URL& uri,
                                                           config::Wrapper& cfg,
                                                           const net::TLSContext& tls,
                                                           std::shared_ptr<ConnQueue> conns,
                                                           std::shared_ptr<nat::Service>) const {
  return std::make_shared<relayListener>(uri, cfg, tls, std::move(conns), *this, opts_);
}

base::Error relayListenerFactory::Valid(const config::Configuration& cfg) const {
  return cfg.Options.RelaysEnabled ? base::Error() : errDisabled;
}

relayListener::relayListener(util::URL uri, config::Wrapper& cfg, net::TLSContext tls,
                             std::shared_ptr<ConnQueue> conns, const listenerFactory& factory,
                             relayListenerOptions opts)
    : uri_(std::move(uri)),
      cfg_(cfg),
      tlsCfg_(std::move(tls)),
      conns_(std::move(conns)),
      factory_(factory),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::RealClock()) {
  auto [ctx, raise] = base::WithCancel(base::Background());
  stop_ = ctx;
  raiseStop_ = std::move(raise);
}

base::Error relayListener::Serve(const base::Context& ctx) {
  {
    // Clears what an earlier Serve left, or Error would go on reporting it.
    std::unique_lock g(mut_);
    err_ = {};
  }
  for (;;) {
    // An error means that no client could be made; it goes to the caller instead of being retried
    // here.
    if (auto err = serveClient(ctx)) return err;
    if (stop_.Done() || ctx.Done()) return {};
    // The relay is gone (or the pool's list used up). Retrying here, paced
    // by the reconnect interval, keeps a short outage from tripping the
    // supervisor's back-off, which would pause the listener for minutes.
    const base::Duration wait = retryInterval();
    l().Debugf("Relay listener ({}) retrying in {}", uri_.String(), wait.String());
    base::Timer retry = clock_.NewTimer(wait);
    if (base::Select(retry.C().OnRecv(), stop_.OnDone(), ctx.OnDone()) != 0) return {};
  }
}

base::Duration relayListener::retryInterval() const {
  // A configured interval shorter than kMinRelayRetry is raised to it. The option is read anew for
  // each pause, so a change counts from the next one.
  return std::max(base::Minutes(cfg_.Options().RelayReconnectIntervalM), kMinRelayRetry);
}

base::Error relayListener::serveClient(const base::Context& ctx) {
  relay::client::ClientOptions copts = opts_.client;
  copts.clock = &clock_;
  const auto certs = tlsutil::ContextCertificate(tlsCfg_);
  auto made = opts_.newClient
                  ? opts_.newClient(uri_, certs, kRelayConnectTimeout, copts)
                  : relay::client::NewClient(uri_, certs, nullptr, kRelayConnectTimeout, copts);
  if (!made) {
    {
      std::unique_lock g(mut_);
      err_ = made.error();
    }
    l().Warnln("Listen (BEP/relay):", made.error());
    return made.error();
  }
  // Shared with the thread and client_, so a caller that copied client_ can still use it after
  // this round ends.
  std::shared_ptr<relay::client::RelayClient> client = *made;
  auto invitations = client->Invitations();
  std::jthread clientTask([client] { client->Serve(); });
  {
    std::unique_lock g(mut_);
    client_ = client;
  }
  // A Stop that came before client_ was set found nothing to stop.
  bool stopping = false;
  if (stop_.Done() || ctx.Done()) {
    client->Stop();
    stopping = true;
  }

  auto lastURI = client->URI();
  l().Infof("Relay listener ({}) starting", uri_.String());

  // Ends with either ctx or stop_, so the loop and its tasks have one context to watch.
  auto [run, cancelRun] = base::WithCancel(ctx);
  auto stopReg = stop_.AddCallback(cancelRun);
  // A slot is taken before each invitation is handed on and given back when
  // its task ends, so at the limit the loop waits before taking more.
  base::Chan<base::Unit> slots(kMaxRelayInvitationsInFlight);
  // Declared before tasks, like slots, because the tasks hold references to both.
  inFlightConns handshaking;
  base::TaskPool tasks(kMaxRelayInvitationsInFlight, 0, base::TaskPool::Start::kOnDemand);
  base::Timer look = clock_.NewTimer(kRelayAddressLook);
  for (;;) {
    relay::protocol::SessionInvitation inv;
    bool ok = false;
    // A finished run would stay ready and be picked over and over, so once stopping an empty case
    // takes its place.
    const int hit = base::Select(invitations->OnRecv(&inv, &ok), look.C().OnRecv(),
                                 stopping ? base::Case{} : run.OnDone());
    if (hit == 2) {
      // The client's queue ends once its Serve has; keep taking until then.
      client->Stop();
      stopping = true;
      continue;
    }
    if (hit == 1) {
      auto now = client->URI();
      if (now != lastURI) {
        lastURI = now;
        notifier_.notifyAddressesChanged(*this);
      }
      // The tick was received by the Select, so there is nothing to drain before the reset.
      look.Reset(kRelayAddressLook);
      continue;
    }
    if (!ok) break;
    // Each wait for an invitation lasts at most 10 s from its start.
    if (!look.Stop()) (void)look.C().TryRecv();
    look.Reset(kRelayAddressLook);
    // Stopping: the invitation is dropped.
    if (run.Done() || slots.Send(base::Unit{}, run)) continue;
    // inv is copied into the task, since the loop's own variable ends with this pass.
    auto err = tasks.Submit(
        [this, inv, &handshaking, &slots, run] {
          serveInvitation(inv, handshaking, run);
          (void)slots.TryRecv();
        },
        run);
    // A task that was refused never gives its slot back itself.
    if (err) (void)slots.TryRecv();
  }

  // stop_ lives longer than this round, so a callback left on it would remain after each retry.
  stop_.RemoveCallback(stopReg);
  // Frees tasks waiting to hand over a finished connection, as closeAll does for those in a
  // handshake; both come before the pool is stopped.
  cancelRun();
  handshaking.closeAll();
  tasks.Stop();
  clientTask.join();
  // The registration the client held ended with it.
  if (client->URI() != lastURI) notifier_.notifyAddressesChanged(*this);
  l().Infof("Relay listener ({}) shutting down", uri_.String());
  // A lost relay ends without an error too; Serve tells it from a stop by looking at the contexts.
  return {};
}

void relayListener::serveInvitation(const relay::protocol::SessionInvitation& inv,
                                    inFlightConns& handshaking, const base::Context& run) {
  auto conn = relay::client::JoinSession(inv);
  if (!conn) {
    l().Infoln("Listen (BEP/relay): joining session:", conn.error());
    return;
  }
  // Here a failure is only logged, while a relay dial gives up on it.
  if (auto err = dialer::SetTCPOptions(**conn)) {
    l().Debugln("Listen (BEP/relay): setting tcp options:", err);
  }
  if (auto err = dialer::SetTrafficClass(**conn, cfg_.Options().TrafficClass)) {
    l().Debugln("Listen (BEP/relay): setting traffic class:", err);
  }
  std::unique_ptr<net::TLSConn> tls = inv.ServerSocket
                                          ? net::TLSConn::Server(std::move(*conn), tlsCfg_)
                                          : net::TLSConn::Client(std::move(*conn), tlsCfg_);
  if (!handshaking.add(*tls)) return;  // stopping: closed already
  base::Error err = tls->HandshakeWithin(opts_.handshakeTimeout);
  // Taken out before tls is closed or moved on, so that closeAll cannot reach it any more.
  handshaking.remove(*tls);
  if (err) {
    (void)tls->Close();
    l().Infoln("Listen (BEP/relay): TLS handshake:", err);
    return;
  }
  // Dropped (and so closed) when the listener stops first.
  (void)conns_->Send(
      std::make_unique<internalConn>(std::move(tls), connTypeRelayServer, kRelayPriority), run);
}

void relayListener::Stop() {
  // Comes before the look at client_: a client set after that look is then caught by serveClient's
  // own check of stop_.
  raiseStop_();
  std::shared_ptr<relay::client::RelayClient> client;
  {
    std::shared_lock g(mut_);
    client = client_;
  }
  if (client) client->Stop();
}

base::Error relayListener::Error() const {
  std::shared_ptr<relay::client::RelayClient> client;
  {
    std::shared_lock g(mut_);
    // Goes first because client_ may still be the client of an earlier round when making a new one
    // failed.
    if (err_) return err_;
    client = client_;
  }
  return client ? client->Error() : base::Error();
}

std::vector<util::URL> relayListener::WANAddresses() const {
  std::shared_ptr<relay::client::RelayClient> client;
  {
    std::shared_lock g(mut_);
    client = client_;
  }
  // There is no address before the first client is set, nor while the client has none.
  if (!client) return {};
  auto uri = client->URI();
  if (!uri) return {};
  return {*uri};
}

}  // namespace tw::connections
