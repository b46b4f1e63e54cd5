// WrapperConfig lets an aggregator follow the live configuration: it is the
// aggregator's Config over a config::Wrapper, subscribing for each of the
// aggregator's committers one wrapper committer that hands on the folders
// of every change as FolderSettings. The aggregator keeps its own narrow
// interface and the configuration knows nothing of aggregators. Borrows the
// wrapper, which must outlive it. Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "watchaggregator/aggregator.h"

namespace tw::config {
class Committer;
class Wrapper;
struct FolderConfiguration;
}  // namespace tw::config

namespace tw::watchaggregator {

// What the aggregator reads of a folder's configuration.
FolderSettings SettingsOf(const config::FolderConfiguration& f);

class WrapperConfig final : public Config {
 public:
  explicit WrapperConfig(config::Wrapper& w) : w_(w) {}
  WrapperConfig(const WrapperConfig&) = delete;
  WrapperConfig& operator=(const WrapperConfig&) = delete;

  void Subscribe(std::shared_ptr<Committer> c) override;
  // Unsubscribes the wrapper committer that Subscribe made for c; nothing
  // when c is not subscribed.
  void Unsubscribe(const std::shared_ptr<Committer>& c) override;

 private:
  config::Wrapper& w_;
  std::mutex mu_;
  // Guarded by mu_: each subscribed committer with the one standing in for
  // it at the wrapper.
  std::vector<std::pair<std::shared_ptr<Committer>, std::shared_ptr<config::Committer>>> subs_;
};

}  // namespace tw::watchaggregator
