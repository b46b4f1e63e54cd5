#include "model/blockstats.h"

#include "sync/sync.h"

namespace tw::model {

namespace {

struct blockStatsTable {
  sync::Mutex mut;
  // Guarded by mut. Every kind is present from the start, so a report
  // lists all of them.
  std::map<std::string, int64_t, std::less<>> counts{
      {"total", 0},      {"renamed", 0},           {"reused", 0},        {"pulled", 0},
      {"copyOrigin", 0}, {"copyOriginShifted", 0}, {"copyElsewhere", 0},
  };
};

blockStatsTable& blockStats() {
  static blockStatsTable* t = new blockStatsTable();  // never destroyed
  return *t;
}

}  // namespace

void blockStatsAdd(std::initializer_list<std::pair<std::string_view, int64_t>> counts) {
  auto& t = blockStats();
  sync::LockGuard g(t.mut);
  for (const auto& [kind, n] : counts) {
    auto it = t.counts.find(kind);
    if (it == t.counts.end()) it = t.counts.emplace(std::string(kind), 0).first;
    it->second += n;
  }
}

std::map<std::string, int64_t> blockStatsCopy(bool reset) {
  auto& t = blockStats();
  sync::LockGuard g(t.mut);
  std::map<std::string, int64_t> out(t.counts.begin(), t.counts.end());
  if (reset) {
    for (auto& [kind, n] : t.counts) n = 0;
  }
  return out;
}

}  // namespace tw::model
