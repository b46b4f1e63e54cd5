// Gateway descriptions come from any device on the local network that
// answers a search. Any document must be refused or walked; every service
// the walk offers is on the gateway that described it: its control URL
// keeps the description's scheme, host and port.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logger/logger.h"
#include "upnp/internal.h"
#include "util/url.h"

using namespace tw;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr char kRootURL[] = "http://192.168.1.1:5000/desc/root.xml?q=1";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto local = net::ParseIP("192.168.1.10");
  auto root = upnp::decodeRoot({reinterpret_cast<const char*>(data), size});
  if (!root) return 0;
  auto services = upnp::getServiceDescriptions("uuid-1", local, kRootURL, *root, {});
  if (!services) return 0;
  for (const auto& s : *services) {
    auto u = util::ParseURL(s.URL);
    check(u.has_value());
    check(u->Scheme == "http" && u->Host == "192.168.1.1:5000");
    check(s.GetLocalIPAddress() == local);
    (void)s.ID();
  }
  return 0;
}
