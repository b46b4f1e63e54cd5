/*
 * Keeps a mapping's external addresses, due time and subscribers under one lock, which each
 * accessor takes for itself. setAddress and removeAddress change the address map and report the
 * outcome by their return value without calling subscribers; their caller gathers the changes and
 * passes them to notify. clearAddresses does both steps on its own.
 */
#include "nat/structs.h"

#include "nat/debug.h"

namespace tw::nat {

std::string Address::String() const {
  std::string host = IP ? IP->String() : "0.0.0.0";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(Port);
}

std::vector<nat::Address> Mapping::ExternalAddresses() const {
  sync::ReadGuard g(mut_);
  std::vector<nat::Address> out;
  out.reserve(extAddresses_.size());
  for (const auto& [id, a] : extAddresses_) out.push_back(a);
  return out;
}

// Past changes are not replayed: a late subscriber has to read ExternalAddresses for what is
// already there.
void Mapping::OnChanged(Subscriber s) {
  sync::LockGuard g(mut_);
  subscribers_.push_back(std::move(s));
}

std::string Mapping::String() const { return protocol_ + " " + address_.String(); }

base::Time Mapping::expires() const {
  sync::ReadGuard g(mut_);
  return expires_;
}

void Mapping::setExpires(base::Time t) {
  sync::LockGuard g(mut_);
  expires_ = t;
}

std::map<std::string, nat::Address> Mapping::addressesByDevice() const {
  sync::ReadGuard g(mut_);
  return extAddresses_;
}

bool Mapping::setAddress(const std::string& deviceID, const nat::Address& a) {
  sync::LockGuard g(mut_);
  auto it = extAddresses_.find(deviceID);
  // A renewal that grants the same address ends here, so it neither logs nor counts as a change.
  if (it != extAddresses_.end() && it->second.Equal(a)) return false;
  l().Infof("New NAT port mapping: external {} address {} to local address {}.", protocol_,
            a.String(), address_.String());
  extAddresses_[deviceID] = a;
  return true;
}

std::optional<nat::Address> Mapping::removeAddress(const std::string& deviceID) {
  sync::LockGuard g(mut_);
  auto it = extAddresses_.find(deviceID);
  if (it == extAddresses_.end()) return std::nullopt;
  l().Infof("Removing NAT port mapping: external {} address {}, NAT {} is no longer available.",
            protocol_, it->second.String(), deviceID);
  nat::Address a = it->second;
  extAddresses_.erase(it);
  return a;
}

void Mapping::clearAddresses() {
  std::vector<nat::Address> removed;
  {
    sync::LockGuard g(mut_);
    for (const auto& [id, a] : extAddresses_) {
      l().Debugf("Clearing mapping {}: ID: {} Address: {}", String(), id, a.String());
      removed.push_back(a);
    }
    extAddresses_.clear();
    expires_ = base::Time();
  }
  // Comes after the lock is released, because notify takes mut_ again and so may a subscriber.
  if (!removed.empty()) notify({}, removed);
}

void Mapping::notify(const std::vector<nat::Address>& added,
                     const std::vector<nat::Address>& removed) {
  // Calls go to a copy made under the lock, so a subscriber may itself call OnChanged; the
  // newcomer is first called at the next notify.
  std::vector<Subscriber> subs;
  {
    sync::ReadGuard g(mut_);
    subs = subscribers_;
  }
  for (const auto& s : subs) s(*this, added, removed);
}

}  // namespace tw::nat
