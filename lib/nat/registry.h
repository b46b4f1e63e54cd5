// The process-wide list of NAT device providers. Each provider registers
// its discovery once while the program starts; the port-mapping service
// reads the list at every pass with discovery. Safe from any thread.
#pragma once

#include <vector>

#include "nat/structs.h"

namespace tw::nat {

// Appends a provider.
void RegisterProvider(DiscoverFunc discover);
// The registered providers, in order of registration.
std::vector<DiscoverFunc> Providers();

}  // namespace tw::nat
