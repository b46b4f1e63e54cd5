// SOAP answers come from the gateway's control URL, which any device on
// the local network may have put in its description. Any body must give a
// fault code or an external address, or fail cleanly; an address that reads
// reads again from its text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "upnp/igd_service.h"

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  (void)upnp::soapFaultCode(body);
  auto ip = upnp::soapExternalIP(body);
  if (ip && *ip) {
    auto again = net::ParseIP((*ip)->String());
    if (!again || !(*again == **ip)) __builtin_trap();
  }
  return 0;
}
