// The factories of retired transports ("kcp", "kcp4", "kcp6"): they stay in
// the scheme tables so that such addresses are recognised and logged as
// deprecated, and every configuration finds them invalid. Stateless.
#pragma once

#include "connections/structs.h"

namespace tw::connections {

class deprecatedListenerFactory final : public listenerFactory {
 public:
  // Never called: Valid always refuses.
  std::shared_ptr<genericListener> New(const util::URL& uri, config::Wrapper& cfg,
                                       const net::TLSContext& tls, std::shared_ptr<ConnQueue> conns,
                                       std::shared_ptr<nat::Service> natService) const override;
  base::Error Valid(const config::Configuration&) const override { return errDeprecated; }
};

class deprecatedDialerFactory final : public dialerFactory {
 public:
  bool AlwaysWAN() const override { return false; }
  // Never called: Valid always refuses.
  std::unique_ptr<genericDialer> New(config::Wrapper& cfg,
                                     const net::TLSContext& tls) const override;
  int Priority() const override { return 0; }
  std::string String() const override { return "deprecated"; }
  base::Error Valid(const config::Configuration&) const override { return errDeprecated; }
};

}  // namespace tw::connections
