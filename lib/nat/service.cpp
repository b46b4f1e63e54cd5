#include "nat/service.h"

#include <algorithm>
#include <vector>

namespace tw::nat {

namespace {

// The service without providers: it registers mappings and clears them,
// and finds no device to obtain an external address from.
class service final : public Service {
 public:
  std::shared_ptr<Mapping> NewMapping(const Protocol& protocol, std::optional<net::IP> ip,
                                      int port) override {
    auto m = std::make_shared<Mapping>(protocol, Address{std::move(ip), port});
    sync::LockGuard g(mut_);
    mappings_.push_back(m);
    return m;
  }

  void RemoveMapping(const std::shared_ptr<Mapping>& m) override {
    sync::LockGuard g(mut_);
    auto it = std::find(mappings_.begin(), mappings_.end(), m);
    if (it == mappings_.end()) return;
    m->clearAddresses();
    *it = std::move(mappings_.back());
    mappings_.pop_back();
  }

  base::Error Serve(const base::Context& ctx) override {
    ctx.Wait();
    // Stopping clears every mapping; the mappings stay registered.
    sync::ReadGuard g(mut_);
    for (const auto& m : mappings_) m->clearAddresses();
    return {};
  }

  std::string String() const override { return "nat.Service"; }

 private:
  mutable sync::RWMutex mut_;
  std::vector<std::shared_ptr<Mapping>> mappings_;  // guarded by mut_
};

}  // namespace

std::shared_ptr<Service> NewService(const protocol::DeviceID&, config::Wrapper&) {
  return std::make_shared<service>();
}

}  // namespace tw::nat
