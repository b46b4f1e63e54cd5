/*
 * Both New methods end in base::Bug instead of returning a value, because a caller is bound to ask
 * Valid first, and that returns errDeprecated for every configuration.
 */
#include "connections/deprecated.h"

namespace tw::connections {

std::shared_ptr<genericListener> deprecatedListenerFactory::New(
    const util::URL&, config::Wrapper&, const net::TLSContext&, std::shared_ptr<ConnQueue>,
    std::shared_ptr<nat::Service>) const {
  base::Bug("deprecated listener factory used");
}

std::unique_ptr<genericDialer> deprecatedDialerFactory::New(config::Wrapper&,
                                                            const net::TLSContext&) const {
  base::Bug("deprecated dialer factory used");
}

}  // namespace tw::connections
