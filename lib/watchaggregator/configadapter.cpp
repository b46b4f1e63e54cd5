#include "watchaggregator/configadapter.h"

#include <algorithm>

#include "config/wrapper.h"

namespace tw::watchaggregator {

namespace {

std::vector<FolderSettings> settingsOf(const config::Configuration& cfg) {
  std::vector<FolderSettings> out;
  if (!cfg.Folders) return out;
  out.reserve(cfg.Folders->size());
  for (const auto& f : *cfg.Folders) out.push_back(SettingsOf(f));
  return out;
}

// The wrapper's committer for one aggregator committer.
class committerAdapter final : public config::Committer {
 public:
  explicit committerAdapter(std::shared_ptr<watchaggregator::Committer> c) : c_(std::move(c)) {}

  bool CommitConfiguration(const config::Configuration&, const config::Configuration& to) override {
    return c_->CommitConfiguration(settingsOf(to));
  }
  std::string String() const override { return c_->String(); }
  base::Error VerifyConfiguration(const config::Configuration&,
                                  const config::Configuration& to) override {
    return c_->VerifyConfiguration(settingsOf(to));
  }

 private:
  const std::shared_ptr<watchaggregator::Committer> c_;
};

}  // namespace

FolderSettings SettingsOf(const config::FolderConfiguration& f) {
  return FolderSettings{f.ID, f.Description(), f.FSWatcherDelayS};
}

// mu_ is held across the wrapper's call so that the list and the wrapper's
// subscriptions change together; the wrapper never calls back into this
// object while holding its own lock, so the order mu_ then wrapper is safe.
void WrapperConfig::Subscribe(std::shared_ptr<Committer> c) {
  auto adapter = std::make_shared<committerAdapter>(c);
  std::lock_guard g(mu_);
  subs_.emplace_back(std::move(c), adapter);
  w_.Subscribe(std::move(adapter));
}

void WrapperConfig::Unsubscribe(const std::shared_ptr<Committer>& c) {
  std::lock_guard g(mu_);
  auto it = std::find_if(subs_.begin(), subs_.end(), [&](const auto& s) { return s.first == c; });
  if (it == subs_.end()) return;
  w_.Unsubscribe(it->second);
  subs_.erase(it);
}

}  // namespace tw::watchaggregator
