// Watch of the basic filesystem: the bridge between the process-wide watch
// tree and one folder. Each watch has one thread that takes the tree's
// events off a bounded queue, makes their paths folder-relative, drops
// ignored ones, and hands the rest to the consumer one at a time.
#include "fs/basicfs_watch.h"

#include <cstdlib>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "fs/basicfs.h"
#include "fs/debug.h"
#include "fs/tempname.h"
#include "fs/util.h"
#include "notify/notify.h"

namespace tw::fs {

namespace {

class processTree final : public watchBackend {
 public:
  base::Error Watch(const std::string& path, const notify::Receiver& c,
                    const notify::DoNotWatchFn& doNotWatch, notify::Event events) override {
    if (doNotWatch) return notify::WatchWithFilter(path, c, doNotWatch, {events});
    return notify::Watch(path, c, {events});
  }
  void Stop(const notify::Receiver& c) override { notify::Stop(c); }
};

// The root as the watch tree sees it: the tree resolves links in the path
// it is given, so names are cut against the root resolved now. When the
// root did not exist as the filesystem was made, rootSymlinkEvaluated still
// holds its links and every event would fall outside it.
std::string resolvedRoot(const std::string& rootSymlinkEvaluated) {
  std::string root = rootSymlinkEvaluated;
  if (char* real = ::realpath(rootSymlinkEvaluated.c_str(), nullptr)) {
    root = real;
    std::free(real);
  }
  if (!root.ends_with('/')) root.push_back('/');
  return root;
}

// Everything one watch's thread needs, shared with the filter that runs in
// the caller's thread during the start. It holds its own handle of the
// logger so that a thread still stopping at exit touches no static object.
struct watchState {
  std::string name;  // as given to Watch: the name of a whole-path report
  std::string root;  // resolved, ending in "/"
  std::string typeText;
  std::string uri;
  std::shared_ptr<Matcher> matcher;  // may be null: nothing ignored by patterns
  std::shared_ptr<watchBackend> backend;
  notify::Receiver backendChan;
  std::shared_ptr<base::Chan<Event>> out;
  base::Context ctx;
  logger::Logger log = l();

  // The matcher decides; the program's own names are never reported,
  // whatever matcher a caller passes.
  bool ignored(std::string_view rel) const {
    if (matcher && matcher->ShouldIgnore(rel)) return true;
    return IsInternal(rel) || IsTemporary(rel);
  }

  template <typename... A>
  void debug(std::string_view msg, const A&... values) const {
    if (!log.IsDebugging()) return;
    std::string line = fmt::format("{} {} {}", typeText, uri, msg);
    ((line.append(" ").append(fmt::format("{}", values))), ...);
    log.Debugf("{}", line);
  }

  // Hands ev to the consumer; false when the watch was cancelled first.
  bool send(Event ev) const { return !out->Send(std::move(ev), ctx); }

  void loop() const;
};

void watchState::loop() const {
  for (;;) {
    if (backendChan->Len() == backendBuffer) {
      // Events were lost in the tree: replace what is waiting, and what
      // overflowed, by one report of the whole path.
      while (backendChan->TryRecv()) {
      }
      if (!send(Event{name, EventType::NonRemove})) break;
      debug("Watch: Event overflow, send \".\"");
    }
    notify::EventInfo ei;
    bool ok = false;
    if (base::Select(ctx.OnDone(), backendChan->OnRecv(&ei, &ok)) == 0 || !ok) break;

    std::string rel;
    if (ei.Event() == notify::InQOverflow) {
      // The kernel dropped events somewhere below the watched path.
      rel = name;
    } else if (!unrootedChecked(ei.Path(), root, &rel)) {
      debug("Watch: Outside the root, ignoring", ei.Path());
      continue;
    } else if (ignored(rel)) {
      debug("Watch: Ignoring", rel);
      continue;
    }
    const EventType type =
        (ei.Event() & kRemoveEvents) != 0 ? EventType::Remove : EventType::NonRemove;
    if (!send(Event{rel, type})) break;
    debug("Watch: Sending", rel, EventTypeString(type));
  }
  backend->Stop(backendChan);
  debug("Watch: Stopped");
}

}  // namespace

std::shared_ptr<watchBackend> notifyBackend() {
  static auto* b = new std::shared_ptr<watchBackend>(std::make_shared<processTree>());
  return *b;
}

bool unrootedChecked(std::string_view path, std::string_view root, std::string* rel) {
  if (path.size() + 1 == root.size() && root.starts_with(path) && root.ends_with('/')) {
    *rel = ".";
    return true;
  }
  if (!path.starts_with(root)) return false;
  path.remove_prefix(root.size());
  if (path.starts_with('/')) path.remove_prefix(1);
  *rel = path.empty() ? "." : std::string(path);
  return true;
}

base::Result<std::shared_ptr<base::Chan<Event>>> BasicFilesystem::Watch(
    std::string_view name, std::shared_ptr<Matcher> matcher, const base::Context& ctx,
    bool ignorePerms) {
  auto rootedPath = rootedSymlinkEvaluated(name);
  if (!rootedPath) return base::Fail(rootedPath.error());

  auto st = std::make_shared<watchState>();
  st->name = std::string(name);
  st->root = resolvedRoot(rootSymlinkEvaluated_);
  st->typeText = Type().String();
  st->uri = URI();
  st->matcher = std::move(matcher);
  st->backend = watchBackend_;
  st->backendChan = std::make_shared<base::Chan<notify::EventInfo>>(backendBuffer);
  st->out = std::make_shared<base::Chan<Event>>(0);
  st->ctx = ctx;

  const notify::Event events = ignorePerms ? kWatchEvents : kWatchEventsWithPerms;
  const std::string path = cleanPath(*rootedPath + "/...");
  notify::DoNotWatchFn filter;
  if (st->matcher && st->matcher->SkipIgnoredDirs()) {
    // Runs in this thread, under the tree's lock, for every entry of the
    // walk; an entry outside the root is not ours to leave out.
    filter = [st](std::string_view abs) {
      std::string rel;
      return unrootedChecked(abs, st->root, &rel) && st->ignored(rel);
    };
  }
  if (base::Error err = st->backend->Watch(path, st->backendChan, filter, events)) {
    st->backend->Stop(st->backendChan);
    const int e = err.Errno();
    // The limits on inotify instances (EMFILE) and on watches (ENOSPC).
    if (e == 24 || e == 28) {
      return base::Fail(base::NewErrorWithCause(std::string(kInotifyLimitsText), err));
    }
    return base::Fail(err);
  }
  // Nobody joins the thread: it ends when ctx is done, and from then on it
  // touches only what st holds.
  std::thread([st] { st->loop(); }).detach();
  return st->out;
}

}  // namespace tw::fs
