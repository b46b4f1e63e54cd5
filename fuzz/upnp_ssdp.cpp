// SSDP answers come from anyone on the local network. Any datagram must be
// refused or read; one that reads sends the description fetch over plain
// http to the host that answered, and names its gateway by the USN without
// the "uuid:" prefix and what follows "::".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logger/logger.h"
#include "net/addr.h"
#include "upnp/internal.h"

using namespace tw;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const net::IP source = *net::ParseIP("192.168.1.1");
  auto a = upnp::readAnswer(upnp::kIGDv1, {reinterpret_cast<const char*>(data), size}, source);
  if (!a) return 0;
  check(a->url.Scheme == "http");
  std::string host = a->url.Host;
  if (auto hp = net::SplitHostPort(host)) host = hp->first;
  auto ip = net::ParseIP(host);
  check(ip && *ip == source);
  check(!a->location.empty());
  check(a->uuid.find("::") == std::string::npos);
  return 0;
}
