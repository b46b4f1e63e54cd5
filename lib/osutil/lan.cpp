/*
 * Reads the interface addresses from the system and prints them in prefix notation. GetLans copies
 * the address and mask bytes out of the system's list before freeing it, so the results own their
 * data, and String works from those bytes alone.
 */
#include "osutil/lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>

namespace tw::osutil {

std::string IPNet::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  int family = ip.size() == 4 ? AF_INET : AF_INET6;
  // The length is tested first, since inet_ntop reads 4 or 16 bytes whatever the vector holds.
  if ((ip.size() != 4 && ip.size() != 16) ||
      ::inet_ntop(family, ip.data(), buf, sizeof buf) == nullptr) {
    return "<nil>";
  }
  int ones = 0;
  for (uint8_t b : mask) ones += std::popcount(b);
  return std::string(buf) + "/" + std::to_string(ones);
}

base::Result<std::vector<IPNet>> GetLans() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::SysError("getifaddrs", errno));
  std::vector<IPNet> nets;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // The system may list an interface without an address or a mask.
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
      auto* ab = reinterpret_cast<const uint8_t*>(&a->sin_addr);
      auto* mb = reinterpret_cast<const uint8_t*>(&m->sin_addr);
      nets.push_back({{ab, ab + 4}, {mb, mb + 4}});
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
      auto* ab = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
      auto* mb = reinterpret_cast<const uint8_t*>(&m->sin6_addr);
      nets.push_back({{ab, ab + 16}, {mb, mb + 16}});
    }
  }
  ::freeifaddrs(list);
  return nets;
}

}  // namespace tw::osutil
