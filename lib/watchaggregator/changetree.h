// The aggregator's change tree: the changes of one folder that wait to be
// reported, held by directory and bounded by maxFiles and maxFilesPerDir.
// Internal to the component and its tests. Owned and touched by the
// aggregator's main thread only.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/duration.h"
#include "base/time.h"
#include "fs/filesystem.h"

namespace tw::watchaggregator {

// The bitwise or of two change types: mixed as soon as both kinds were seen.
fs::EventType orType(fs::EventType a, fs::EventType b);

// One tracked change: a file, or a directory whose subtree collapsed.
struct aggregatedEvent {
  base::Time firstModTime;
  base::Time lastModTime;
  fs::EventType evType = fs::EventType::NonRemove;
};

// A directory with changes below it. A name is never in both maps.
struct eventDir {
  std::unordered_map<std::string, aggregatedEvent> events;
  std::unordered_map<std::string, std::unique_ptr<eventDir>> dirs;

  size_t childCount() const { return events.size() + dirs.size(); }
  // Changes in this node and below.
  size_t eventCount() const;
  // The earliest first time and the or of the types of the changes in this
  // node and below. Asking them of an empty node is a bug.
  base::Time firstModTime() const;
  fs::EventType eventType() const;
};

class changeTree {
 public:
  // debug receives each debug line's text; it is called only while the
  // debug facility is on.
  explicit changeTree(std::function<void(const std::string&)> debug) : debug_(std::move(debug)) {}

  // Records a change of the folder-relative path name at t. True when it
  // became a new tracked change, false when it merged into one already
  // tracked (which needs no timer start).
  bool Record(std::string_view name, fs::EventType type, base::Time t);

  // True when the whole folder is to be scanned anyway.
  bool WholeFolderPending() const { return root_.events.contains("."); }
  bool Empty() const { return root_.childCount() == 0; }
  size_t EventCount() const { return root_.eventCount(); }

  // Takes out the changes that are old at t, by folder-relative path: a
  // non-remove change quiet for more than half of delay, or any change
  // whose first time lies more than timeout back.
  std::map<std::string, aggregatedEvent> PopOld(base::Time t, base::Duration delay,
                                                base::Duration timeout);

 private:
  template <typename... A>
  void debug(fmt::format_string<A...> f, A&&... a);

  const std::function<void(const std::string&)> debug_;
  eventDir root_;
};

}  // namespace tw::watchaggregator
