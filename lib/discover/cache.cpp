// The discovery front: per-finder caches in front of an ordered list of
// finders, under a supervisor that runs the finders that are services.
#include "discover/cache.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/format.h"
#include "discover/debug.h"
#include "sync/sync.h"
#include "util/utils.h"

namespace tw::discover {

// The outer braces hold a list of key and value pairs, here just one, so nlohmann builds an object
// and not an array.
void to_json(nlohmann::json& j, const CacheEntry& e) { j = {{"addresses", e.Addresses}}; }

void cache::Set(const protocol::DeviceID& device, const CacheEntry& entry) {
  std::lock_guard lk(mut_);
  entries_[device] = entry;
}

std::optional<CacheEntry> cache::Get(const protocol::DeviceID& device) const {
  std::lock_guard lk(mut_);
  auto it = entries_.find(device);
  if (it == entries_.end()) return std::nullopt;
  // The copy is complete before the guard releases the lock, so a concurrent Set cannot change it
  // halfway.
  return it->second;
}

CacheMap cache::Cache() const {
  std::lock_guard lk(mut_);
  return entries_;
}

size_t cache::Len() const {
  std::lock_guard lk(mut_);
  return entries_.size();
}

void cache::Delete(const protocol::DeviceID& device) {
  std::lock_guard lk(mut_);
  entries_.erase(device);
}

namespace {

std::string listText(const std::vector<std::string>& ss) {
  return "[" + fmt::format("{}", fmt::join(ss, " ")) + "]";
}

std::string entryText(const CacheEntry& e) {
  return fmt::format("{{{} {} {} {} {}}}", listText(e.Addresses), e.when, e.found, e.validUntil,
                     e.instanceID);
}

struct cachedFinder {
  std::shared_ptr<Finder> finder;
  base::Duration cacheTime;
  base::Duration negCacheTime;
};

// Two levels of locking: mut_ protects the lists, and each cache has its own mutex, because
// lookups that share mut_ may write to the same cache at once. mut_ is taken first.
class cachingMux final : public CachingMux {
 public:
  // A clock passed in is kept by reference and must outlive the front. The supervisor receives the
  // pointer as given, null included.
  explicit cachingMux(CachingMuxOptions opts)
      : clock_(opts.clock ? *opts.clock : base::RealClock()),
        supervisor_(base::SupervisorSpec{.name = "discover.cachingMux",
                                         .clock = opts.clock,
                                         .log = [](std::string_view line) { l().Debugln(line); }}) {
  }

  void Add(std::shared_ptr<Finder> finder, base::Duration cacheTime,
           base::Duration negCacheTime) override {
    {
      // Both lists grow under one exclusive lock, so no lookup meets a finder without its cache.
      std::unique_lock lk(mut_);
      finders_.push_back(cachedFinder{finder, cacheTime, negCacheTime});
      caches_.push_back(std::make_unique<cache>());
    }
    // Done after mut_ is released, so a service that starts at once does not run into the
    // exclusive lock if it calls the front.
    if (auto svc = std::dynamic_pointer_cast<base::Service>(finder)) supervisor_.Add(svc);
  }

  LookupResult Lookup(const protocol::DeviceID& device) override {
    std::vector<std::string> addrs;
    {
      // Held while the finders are asked one after another, so a slow finder delays those behind
      // it as well as an Add waiting for the lock.
      std::shared_lock lk(mut_);
      for (size_t i = 0; i < finders_.size(); i++)
        lookupOne(device, finders_[i], *caches_[i], addrs);
    }
    l().Debugln("lookup results for", device);
    l().Debugln("  addresses: ", listText(addrs));
    return util::UniqueStrings(addrs);
  }

  std::optional<CacheMap> Cache() const override {
    CacheMap res;
    auto merge = [&](const CacheMap& m) {
      for (const auto& [id, e] : m) {
        if (!e.found) continue;
        // First sight of a device creates an entry with a zero time, which the comparison below
        // then raises to the newest time among its sources.
        CacheEntry& r = res[id];
        if (e.when.After(r.when)) r.when = e.when;
        r.Addresses.insert(r.Addresses.end(), e.Addresses.begin(), e.Addresses.end());
      }
    };
    {
      std::shared_lock lk(mut_);
      for (size_t i = 0; i < finders_.size(); i++) {
        // Age is not checked here: a positive entry past its lifetime still shows until a lookup
        // replaces it.
        merge(caches_[i]->Cache());
        if (auto own = finders_[i].finder->Cache()) merge(*own);
      }
    }
    for (auto& [id, e] : res) e.Addresses = util::UniqueStrings(e.Addresses);
    return res;
  }

  std::map<std::string, base::Error> ChildErrors() const override {
    std::shared_lock lk(mut_);
    std::map<std::string, base::Error> out;
    // A repeated name would overwrite the earlier finder's error.
    for (const auto& f : finders_) out[f.finder->String()] = f.finder->Error();
    return out;
  }

  base::Error Error() const override { return {}; }
  std::string String() const override { return "discovery cache"; }
  base::Error Serve(const base::Context& ctx) override { return supervisor_.Serve(ctx); }
  void Stop() override { supervisor_.Stop(); }

 private:
  // Answers from the finder's cache while it holds, else asks the finder
  // and stores what it says. Called with mut_ held for reading.
  void lookupOne(const protocol::DeviceID& device, const cachedFinder& f, cache& c,
                 std::vector<std::string>& addrs) {
    // Read before the finder is asked, so the time a slow Lookup takes counts against the entry's
    // lifetime.
    const base::Time now = clock_.Now();
    const std::string name = f.finder->String();
    if (auto e = c.Get(device)) {
      // Strictly less: with 5 minutes, an entry aged 4:59 is served and one aged 5:00 is not. An
      // age of 0 is not below a lifetime of 0, so such a finder is asked again even at the same
      // instant.
      if (e->found && now.Sub(e->when) < f.cacheTime) {
        l().Debugln("cached discovery entry for", device, "at", name);
        l().Debugln("  cache:", entryText(*e));
        addrs.insert(addrs.end(), e->Addresses.begin(), e->Addresses.end());
        return;
      }
      const base::Time negUntil = e->when.Add(f.negCacheTime);
      // Either limit is enough, so the later one decides: a cacheFor of one hour outlasts a
      // negCacheTime of one minute. Without cacheFor, validUntil stays zero and the minute alone
      // counts.
      if (!e->found && (now.Before(e->validUntil) || now.Sub(e->when) < f.negCacheTime)) {
        l().Debugln("negative cache entry for", device, "at", name, "valid until", negUntil, "or",
                    e->validUntil);
        return;
      }
    }

    LookupResult res = f.finder->Lookup(device);
    CacheEntry entry;
    entry.when = now;
    if (res) {
      l().Debugln("lookup for", device, "at", name);
      l().Debugln("  addresses:", listText(*res));
      addrs.insert(addrs.end(), res->begin(), res->end());
      // An empty answer is stored as a negative entry. This has to be read before the next line
      // moves the addresses out.
      entry.found = !res->empty();
      entry.Addresses = std::move(*res);
    } else if (res.error().cacheFor) {
      entry.validUntil = now.Add(*res.error().cacheFor);
    }
    // Failures are stored too, and replace an earlier positive entry along with its addresses.
    c.Set(device, entry);
  }

  // Set at construction.
  base::Clock& clock_;
  base::Supervisor supervisor_;

  // Lookups hold it shared across every finder; Add takes it exclusively.
  mutable sync::RWMutex mut_;
  // Guarded by mut_; caches_[i] belongs to finders_[i].
  std::vector<cachedFinder> finders_;
  // A cache contains a mutex and cannot be moved, so the vector holds pointers in order to grow.
  std::vector<std::unique_ptr<cache>> caches_;
};

}  // namespace

std::shared_ptr<CachingMux> NewCachingMux(CachingMuxOptions opts) {
  return std::make_shared<cachingMux>(opts);
}

}  // namespace tw::discover
