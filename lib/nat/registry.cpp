#include "nat/registry.h"

#include <mutex>

namespace tw::nat {

namespace {

struct registry {
  std::mutex mu;
  std::vector<DiscoverFunc> providers;  // guarded by mu
};

registry& reg() {
  static registry* r = new registry();  // never destroyed: read until exit
  return *r;
}

}  // namespace

void RegisterProvider(DiscoverFunc discover) {
  std::lock_guard lk(reg().mu);
  reg().providers.push_back(std::move(discover));
}

std::vector<DiscoverFunc> Providers() {
  std::lock_guard lk(reg().mu);
  return reg().providers;
}

}  // namespace tw::nat
