// The static client: keeps this device registered at one relay named by a
// "relay://" URL. Serve connects over TLS, checks the relay's identity,
// joins, answers pings and hands each session invitation to the queue; a
// relay silent for 2 minutes is dropped. Two threads while joined: the
// serve thread (the only writer to the connection) and a reader thread
// (the only reader). Internal to lib/relay and its tests; the operations
// are safe from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "relay/client/client.h"

namespace tw::relay::client {

// The longest silence of a joined relay.
inline constexpr base::Duration kMessageTimeout = base::Minutes(2);

class staticClient final : public RelayClient, public std::enable_shared_from_this<staticClient> {
 public:
  // Borrows clock, which must outlive the client. The relay TLS context
  // is built by NewClient.
  staticClient(util::URL uri, net::TLSContext config, std::shared_ptr<InvitationQueue> invitations,
               base::Duration connectTimeout, base::Clock& clock);
  ~staticClient() override;
  staticClient(const staticClient&) = delete;
  staticClient& operator=(const staticClient&) = delete;

  void Serve() override;
  void Stop() override;
  base::Error Error() const override;
  std::shared_ptr<InvitationQueue> Invitations() const override;
  base::Duration Latency() const override;
  std::string String() const override;
  std::shared_ptr<const util::URL> URI() const override { return uri_; }
  // True from the join until the connection is dropped.
  bool StatusOK() const;

 private:
  base::Error connect();
  base::Error join(net::TLSConn& conn);
  // The loop while joined; returns once the reader has ended.
  void serveJoined(const std::shared_ptr<net::TLSConn>& conn);
  void disconnect(net::TLSConn& conn);
  void setErr(base::Error err);
  void cleanup();

  // Set at construction.
  const std::shared_ptr<const util::URL> uri_;
  const net::TLSContext config_;
  const bool closeInvitationsOnFinish_;
  const base::Duration connectTimeout_;
  base::Clock& clock_;
  base::Context stop_;
  std::function<void()> raiseStop_;

  mutable std::shared_mutex mut_;
  // Guarded by mut_.
  base::Error err_;
  bool connected_ = false;
  base::Duration latency_;
  std::shared_ptr<InvitationQueue> invitations_;

  // The connection being set up or joined, so that a stop can cut a
  // connect, handshake or join short. Guarded by connMu_.
  std::mutex connMu_;
  std::shared_ptr<net::TLSConn> conn_;

  // Whether Serve is running, so that Stop knows to wait. Guarded by runMu_.
  std::mutex runMu_;
  std::condition_variable runCv_;
  bool serving_ = false;
};

}  // namespace tw::relay::client
