// The discovery front and the interfaces its finders implement. The front
// (CachingMux) asks its finders in the order they were added, keeps one
// cache per finder whose positive and negative lifetimes are the finder's,
// and answers the union of the addresses. Finders that are services run
// under the front's own supervisor. Made by start-up; the dial loop and the
// REST API read it. Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/supervisor.h"
#include "base/time.h"
#include "protocol/deviceid.h"

namespace tw::discover {

// One cached result for one device. Only the addresses are written to JSON
// (key "addresses").
struct CacheEntry {
  std::vector<std::string> Addresses;
  base::Time when;  // when the entry was stored
  bool found = false;
  base::Time validUntil;   // a negative entry holds until then; zero when unset
  int64_t instanceID = 0;  // the announcing process, for local discovery
};
void to_json(nlohmann::json& j, const CacheEntry& e);

using CacheMap = std::map<protocol::DeviceID, CacheEntry>;

// A failed lookup. A failure that knows how long it should be remembered
// (a server asking not to be asked again for a while) sets cacheFor; the
// front then keeps the finder quiet at least that long. A plain Error
// converts, so finders may return base::Fail(err).
struct FinderError {
  FinderError(base::Error e) : err(std::move(e)) {}  // NOLINT: implicit on purpose
  FinderError(base::Error e, base::Duration d) : err(std::move(e)), cacheFor(d) {}
  base::Error err;
  std::optional<base::Duration> cacheFor;
};

// A finder's answer: address texts (URLs such as "tcp://192.0.2.1:22330").
using LookupResult = std::expected<std::vector<std::string>, FinderError>;

// One discovery source.
class Finder {
 public:
  virtual ~Finder() = default;
  // A copy of the finder's own cached knowledge; none when it keeps none.
  virtual std::optional<CacheMap> Cache() const = 0;
  // The finder's current failure, or success while it works.
  virtual base::Error Error() const = 0;
  // The device's addresses. May block (a server finder asks its server).
  virtual LookupResult Lookup(const protocol::DeviceID& device) = 0;
  // A name unique among the finders of one front.
  virtual std::string String() const = 0;
};

// A finder that also runs: the front's supervisor serves it from Add on.
class FinderService : public Finder, public base::Service {
 public:
  std::string String() const override = 0;
};

// The listeners as the finders see them: URL texts, trimmed, unique, sorted.
// Implemented by the connection service.
class AddressLister {
 public:
  virtual ~AddressLister() = default;
  // Every LAN and WAN address of every listener.
  virtual std::vector<std::string> AllAddresses() const = 0;
  // The WAN addresses only.
  virtual std::vector<std::string> ExternalAddresses() const = 0;
};

// The front. Lookup never fails: a finder's failure becomes a negative
// cache entry.
class CachingMux : public FinderService {
 public:
  // Appends the finder with its cache times; a finder that is a
  // FinderService joins the front's supervisor (and starts at once when
  // the front runs). Finders are never removed.
  virtual void Add(std::shared_ptr<Finder> finder, base::Duration cacheTime,
                   base::Duration negCacheTime) = 0;
  // Finder name -> current error, one entry per finder (success included).
  virtual std::map<std::string, base::Error> ChildErrors() const = 0;
};

struct CachingMuxOptions {
  base::Clock* clock = nullptr;  // RealClock() when null
};
std::shared_ptr<CachingMux> NewCachingMux(CachingMuxOptions opts = {});

// A small per-device store: the front keeps one per finder, and the local
// finders keep theirs in one. Entries are copied in and out.
class cache {
 public:
  // Replaces the device's entry.
  void Set(const protocol::DeviceID& device, const CacheEntry& entry);
  std::optional<CacheEntry> Get(const protocol::DeviceID& device) const;
  CacheMap Cache() const;
  // For bounded stores: the number of entries, and dropping one.
  size_t Len() const;
  void Delete(const protocol::DeviceID& device);

 private:
  mutable std::mutex mut_;
  CacheMap entries_;  // guarded by mut_
};

}  // namespace tw::discover
