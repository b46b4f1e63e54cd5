/*
 * Changes are filed by directory and collapse upwards when a limit is reached. Record walks a path
 * down from the root and either merges the change into a tracked one, adds it, or starts over with
 * the path of the directory that was full. PopOld takes out what is old and drops the directories
 * this leaves empty. Between calls every node but the root therefore has a change somewhere below
 * it, which the summaries of first time and type rely on.
 */
#include "watchaggregator/changetree.h"

#include <vector>

#include "base/error.h"
#include "watchaggregator/aggregator.h"
#include "watchaggregator/debug.h"

namespace tw::watchaggregator {

namespace {

std::string typeText(fs::EventType t) { return fs::EventTypeString(t); }

// Joins a directory's folder-relative path and a name; the root is ".".
std::string join(std::string_view dir, std::string_view name) {
  if (dir == "." || dir.empty()) return std::string(name);
  std::string p(dir);
  p.append("/").append(name);
  return p;
}

// The views point into name, so they hold only while it is unchanged. There is at least one
// element: "a" gives {a}, "a/c/d" gives {a, c, d}.
std::vector<std::string_view> splitPath(std::string_view name) {
  std::vector<std::string_view> elems;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) {
      elems.push_back(name.substr(start));
      return elems;
    }
    elems.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
}

// Every node of the subtree, parents before their children.
std::vector<const eventDir*> subtree(const eventDir& top) {
  std::vector<const eventDir*> out{&top};
  // Indexed, because push_back may move the vector's storage while it is being walked.
  for (size_t i = 0; i < out.size(); i++) {
    for (const auto& [name, child] : out[i]->dirs) out.push_back(child.get());
  }
  return out;
}

}  // namespace

fs::EventType orType(fs::EventType a, fs::EventType b) {
  return static_cast<fs::EventType>(static_cast<int>(a) | static_cast<int>(b));
}

size_t eventDir::eventCount() const {
  size_t n = 0;
  for (const eventDir* d : subtree(*this)) n += d->events.size();
  return n;
}

base::Time eventDir::firstModTime() const {
  if (childCount() == 0) base::Bug("firstModTime must not be used on empty eventDir");
  base::Time first;
  bool found = false;
  for (const eventDir* d : subtree(*this)) {
    for (const auto& [name, ev] : d->events) {
      // The flag lets the first change set the time, so the default value of first is never
      // compared.
      if (!found || ev.firstModTime.Before(first)) first = ev.firstModTime;
      found = true;
    }
  }
  return first;
}

fs::EventType eventDir::eventType() const {
  if (childCount() == 0) base::Bug("eventType must not be used on empty eventDir");
  int t = 0;
  for (const eventDir* d : subtree(*this)) {
    for (const auto& [name, ev] : d->events) {
      t |= static_cast<int>(ev.evType);
      // Mixed already holds both kinds, so the rest of the subtree cannot alter the result.
      if (t == static_cast<int>(fs::EventType::Mixed)) return fs::EventType::Mixed;
    }
  }
  return static_cast<fs::EventType>(t);
}

template <typename... A>
void changeTree::debug(fmt::format_string<A...> f, A&&... a) {
  // Tested before formatting, so a disabled debug line costs no string building.
  if (!l().IsDebugging()) return;
  debug_(fmt::format(f, std::forward<A>(a)...));
}

bool changeTree::Record(std::string_view nameView, fs::EventType k, base::Time t) {
  std::string name(nameView);
  // A change that does not fit where it belongs is recorded again for its
  // directory; each round moves up, so this ends.
  for (;;) {
    // Equality is enough, as a call adds at most one change and the count cannot jump past
    // maxFiles.
    if (name == "." || root_.eventCount() == maxFiles) {
      debug("Scan entire folder");
      base::Time first = t;
      // The summaries must be read before the maps are cleared, and an empty root has none to
      // give.
      if (root_.childCount() > 0) {
        k = orType(k, root_.eventType());
        first = root_.firstModTime();
      }
      root_.events.clear();
      root_.dirs.clear();
      root_.events["."] = aggregatedEvent{first, t, k};
      return true;
    }

    const std::vector<std::string_view> elems = splitPath(name);
    eventDir* n = &root_;
    std::string dirPath = ".";  // the path of n
    size_t limit = maxFiles;
    bool moved = false;
    for (size_t i = 0; i + 1 < elems.size(); i++) {
      const std::string elem(elems[i]);
      const std::string p = join(dirPath, elem);
      // A tracked ancestor takes the change in. Its first time stays, so repeated changes cannot
      // put off the timeout in PopOld.
      if (auto it = n->events.find(elem); it != n->events.end()) {
        it->second.lastModTime = t;
        it->second.evType = orType(it->second.evType, k);
        debug("Parent {} (type {}) already tracked: {}", p, typeText(it->second.evType), name);
        return false;
      }
      // Checked before a child is created, so moving up leaves no empty node behind. With "d"
      // full, "d/e/deep" stops here at "e" and the next round records "d" instead.
      if (n->childCount() == limit) {
        debug("Parent dir {} already has {} children, tracking it instead: {}", p, limit, name);
        name = dirPath;
        moved = true;
        break;
      }
      auto& child = n->dirs[elem];
      if (!child) {
        debug("Creating eventDir at: {}", p);
        child = std::make_unique<eventDir>();
      }
      n = child.get();
      dirPath = p;
      limit = maxFilesPerDir;
    }
    if (moved) continue;

    const std::string last(elems.back());
    if (auto it = n->events.find(last); it != n->events.end()) {
      it->second.lastModTime = t;
      it->second.evType = orType(it->second.evType, k);
      debug("Already tracked (type {}): {}", typeText(it->second.evType), name);
      return false;
    }
    auto dir = n->dirs.find(last);
    // A name that is already a subdirectory passes even when the directory is full, since the
    // change replaces that child and the count stays the same.
    if (dir == n->dirs.end() && n->childCount() == limit) {
      debug("Parent dir already has {} children, tracking it instead: {}", limit, name);
      name = dirPath;
      continue;
    }
    base::Time first = t;
    if (dir != n->dirs.end()) {
      // The subtree collapses into this one change.
      first = dir->second->firstModTime();
      k = orType(k, dir->second->eventType());
      // Erasing frees the node, so its time and type are taken first. It also keeps the name out
      // of both maps at once.
      n->dirs.erase(dir);
    }
    debug("Tracking (type {}): {}", typeText(k), name);
    n->events[last] = aggregatedEvent{first, t, k};
    return true;
  }
}

std::map<std::string, aggregatedEvent> changeTree::PopOld(base::Time t, base::Duration delay,
                                                          base::Duration timeout) {
  auto isOld = [&](const aggregatedEvent& ev) {
    // Only pure non-remove changes can leave early; removals and mixed ones wait for the timeout.
    // With a delay of 10 s, 5 s of quiet is not enough (10 > 10 fails), 6 s is.
    if (ev.evType == fs::EventType::NonRemove && t.Sub(ev.lastModTime) * 2 > delay) return true;
    return t.Sub(ev.firstModTime) > timeout;
  };

  struct entry {
    eventDir* node;
    eventDir* parent;
    std::string name;  // under parent
    std::string path;  // folder-relative, "." for the root
  };
  std::vector<entry> order{{&root_, nullptr, "", "."}};
  for (size_t i = 0; i < order.size(); i++) {
    for (auto& [name, child] : order[i].node->dirs) {
      order.push_back({child.get(), order[i].node, name, join(order[i].path, name)});
    }
  }
  std::map<std::string, aggregatedEvent> old;
  // Children come after their parents: backwards, every node is settled
  // before its parent looks whether it is left empty.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto& events = it->node->events;
    for (auto ev = events.begin(); ev != events.end();) {
      if (isOld(ev->second)) {
        // The whole-folder change comes out as ".", because join drops the root's own path.
        old.emplace(join(it->path, ev->first), ev->second);
        ev = events.erase(ev);
      } else {
        ++ev;
      }
    }
    // The entries for nodes further down were handled earlier, so no pointer still to be used
    // refers to the freed node.
    if (it->parent != nullptr && it->node->childCount() == 0) it->parent->dirs.erase(it->name);
  }
  return old;
}

}  // namespace tw::watchaggregator
