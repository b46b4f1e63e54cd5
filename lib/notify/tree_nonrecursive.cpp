#include "notify/tree_nonrecursive.h"

#include "base/format.h"
#include "base/quote.h"
#include "notify/debug.h"
#include "notify/event_inotify.h"
#include "notify/util.h"

namespace tw::notify {

namespace {

constexpr Event kAll = ~Event(0);

// The key under which parent holds child.
std::string_view childKey(const node& parent, const node& child) {
  if (child.Name.size() <= parent.Name.size()) return {};  // the child under ""
  return std::string_view(child.Name).substr(parent.Name.size() + 1);
}

bool droppable(const node& nd) { return nd.Watch.empty() && nd.Child.empty(); }

std::string errText(const base::Error& err) { return err ? err.Text() : "<nil>"; }

}  // namespace

nonrecursiveTree::nonrecursiveTree(std::shared_ptr<base::Chan<EventInfo>> c,
                                   std::unique_ptr<watcher> w)
    : c_(std::move(c)),
      rec_(std::make_shared<base::Chan<EventInfo>>(kTreeQueueSize)),
      w_(std::move(w)) {
  dispatcher_ = std::jthread([this] { dispatch(); });
  internal_ = std::jthread([this] { internal(); });
}

nonrecursiveTree::~nonrecursiveTree() { Close(); }

base::Error nonrecursiveTree::Close() {
  std::call_once(closeOnce_, [this] {
    // The dispatch thread keeps draining while the watcher's threads end.
    closeErr_ = w_->Close();
    c_->Close();
    rec_->Close();
    if (dispatcher_.joinable()) dispatcher_.join();
    if (internal_.joinable()) internal_.join();
  });
  return closeErr_;
}

// ---- Registration ----

base::Error nonrecursiveTree::Watch(std::string_view path, const Receiver& c,
                                    const DoNotWatchFn& doNotWatch,
                                    const std::vector<Event>& events) {
  if (c == nullptr) base::Bug("notify: Watch using nil channel");
  if (events.empty()) return {};
  auto cp = cleanpath(path);
  if (!cp) return cp.error();
  const Event e = Union(events);
  sync::LockGuard lk(rw_);
  node& nd = root_.Add(cp->path);
  if (!cp->recursive) {
    base::Error err = watch(nd, c, e);
    if (err) pruneAll();
    return err;
  }
  return watchrec(nd, c, e | kRecursive, doNotWatch);
}

base::Error nonrecursiveTree::watch(node& nd, const Receiver& c, Event e) {
  eventDiff d = nd.Watch.Add(c, e);
  if (d.empty()) return {};
  base::Error err =
      d.before == 0 ? w_->Watch(nd.Name, d.after) : w_->Rewatch(nd.Name, d.before, d.after);
  if (err) nd.Watch.Del(c, d.added());
  return err;
}

base::Error nonrecursiveTree::watchrec(node& nd, const Receiver& c, Event e,
                                       const DoNotWatchFn& doNotWatch) {
  Event internalSet = 0;
  if (auto it = nd.Watch.m.find(rec_); it != nd.Watch.m.end()) internalSet = it->second;
  const Event before = internalSet & ~kInternal;
  const Event after = (internalSet | e | Create) & ~kInternal;
  if (before != after) {
    // A directory that lies inside no recursive registration yet has no
    // nodes below it: those come from the disk.
    base::Error err =
        before == 0 ? nd.AddDir(recFunc(e), doNotWatch) : nd.Walk(recFunc(e), doNotWatch);
    if (err) return err;
  }
  watchAdd(nd, c, e);
  return {};
}

void nonrecursiveTree::watchAdd(node& nd, const Receiver& c, Event e) {
  if (e & kRecursive) nd.Watch.Add(rec_, e | Create | kOmit);
  nd.Watch.Add(c, e);
}

walkFunc nonrecursiveTree::recFunc(Event e) {
  return [this, e](node& nd) -> base::Error {
    eventDiff d = nd.Watch.Add(rec_, e | Create | kOmit);
    if (d.empty()) return {};
    if (d.before == 0) return w_->Watch(nd.Name, d.after);
    return w_->Rewatch(nd.Name, d.before, d.after);
  };
}

// Every directory met below a created directory is new to the kernel even
// when an old node (of a directory deleted before) still claims a watch.
walkFunc nonrecursiveTree::recFuncCreated(Event e) {
  return [this, e](node& nd) -> base::Error {
    nd.Watch.Add(rec_, e | Create | kOmit);
    base::Error err = w_->Watch(nd.Name, nd.Watch.Total());
    // Without a kernel watch (the directory is gone again) the kernel never
    // reports one dropped, so nothing would ever forget the internal set.
    // A watch still recorded under the name will be reported, so it keeps it.
    if (err && !w_->Watched(nd.Name)) nd.Watch.Del(rec_, kAll);
    return err;
  };
}

// ---- Dispatch ----

void nonrecursiveTree::dispatch() {
  for (;;) {
    auto ei = c_->Recv();
    if (!ei) return;
    dbgprintf("dispatching {} on {}", EventString(ei->Event()), base::Quote(ei->Path()));
    dispatchOne(*ei);
  }
}

void nonrecursiveTree::dispatchOne(const EventInfo& ei) {
  if (ei.Event() == InIgnored) return forget(ei.Path());
  if (ei.Event() == InQOverflow) return overflow(ei);
  auto [dir, base] = split(ei.Path());
  bool isrec = false;
  {
    sync::ReadGuard lk(rw_);
    node* dirNode = nullptr;
    base::Error err = root_.WalkPath(dir, [&](node& nd, bool isbase) -> base::Error {
      if (nd.Watch.rawTotal() & kRecursive) isrec = true;
      if (isbase) {
        dirNode = &nd;
      } else {
        nd.Watch.Dispatch(ei, kRecursive);
      }
      return {};
    });
    if (err) {
      dbgprint("dispatch did not reach leaf:", err);
      return;
    }
    dirNode->Watch.Dispatch(ei, 0);
    if (auto it = dirNode->Child.find(std::string(base)); it != dirNode->Child.end()) {
      if (it->second->Watch.rawTotal() & kRecursive) isrec = true;
      it->second->Watch.Dispatch(ei, 0);
    }
  }
  // After the read lock: the walk of a created directory takes the write lock.
  if (isrec && ei.Event() == Create && ei.IsDir()) rec_->Send(ei);
}

void nonrecursiveTree::overflow(const EventInfo& ei) {
  sync::ReadGuard lk(rw_);
  std::vector<const node*> stack{&root_};
  while (!stack.empty()) {
    const node* nd = stack.back();
    stack.pop_back();
    for (const auto& [r, set] : nd->Watch.m) {
      if (r == nullptr || r == rec_) continue;
      if (!r->TrySend(EventInfo(InQOverflow, nd->Name, ei.Sys()))) {
        dbgprintf("dropped {} on {}: receiver too slow", EventString(InQOverflow),
                  base::Quote(nd->Name));
      }
    }
    for (const auto& [elem, child] : nd->Child) stack.push_back(child.get());
  }
}

void nonrecursiveTree::forget(const std::string& path) {
  sync::LockGuard lk(rw_);
  // Watched anew (a directory of the same name created since): keep it.
  if (w_->Watched(path)) return;
  std::vector<node*> chain = chainTo(path);
  if (chain.empty()) return;
  node& nd = *chain.back();
  if (!nd.Watch.m.contains(rec_)) return;
  nd.Watch.Del(rec_, kAll);
  pruneChain(chain);
}

std::vector<node*> nonrecursiveTree::chainTo(std::string_view path) {
  std::vector<node*> chain;
  base::Error err = root_.WalkPath(path, [&](node& nd, bool) -> base::Error {
    chain.push_back(&nd);
    return {};
  });
  if (err) chain.clear();
  return chain;
}

// Drops the last node of chain and then its ancestors, as long as they hold
// nothing.
void nonrecursiveTree::pruneChain(const std::vector<node*>& chain) {
  for (size_t i = chain.size(); i-- > 1;) {
    if (!droppable(*chain[i])) break;
    chain[i - 1]->Child.erase(std::string(childKey(*chain[i - 1], *chain[i])));
  }
}

// ---- Created directories ----

void nonrecursiveTree::internal() {
  for (;;) {
    auto ei = rec_->Recv();
    if (!ei) return;
    watchCreated(*ei);
  }
}

void nonrecursiveTree::watchCreated(const EventInfo& ei) {
  sync::LockGuard lk(rw_);
  node* last = nullptr;
  Event kept = kInternal;
  // Fails when the new directory has no node yet, which is the usual case.
  (void)root_.WalkPath(ei.Path(), [&](node& nd, bool) -> base::Error {
    last = &nd;
    if (auto it = nd.Watch.m.find(rec_); it != nd.Watch.m.end() && it->second > kept) {
      kept = it->second;
    }
    return {};
  });
  if (kept == kInternal || last == nullptr) return;
  node& nd = last->Name == ei.Path() ? *last : last->Add(ei.Path());
  if (base::Error err = nd.AddDir(recFuncCreated(kept), nullptr)) {
    dbgprintf("internal({}) error: {}", static_cast<const void*>(rec_.get()), err);
    // The directory may be gone already (its report of a dropped watch
    // even handled before this walk): the nodes made on the way to it, and
    // those the walk made but never reached, would stay for good.
    pruneBelow(nd);
    pruneChain(chainTo(ei.Path()));
  }
}

// ---- Stop ----

void nonrecursiveTree::Stop(const Receiver& c) {
  {
    sync::LockGuard lk(rw_);
    walkWatchpoint(c);
    pruneAll();
  }
  dbgprintf("Stop({}) error: {}\n", static_cast<const void*>(c.get()), errText(base::Error()));
}

void nonrecursiveTree::walkWatchpoint(const Receiver& c) {
  struct minode {
    Event min;
    node* nd;
  };
  std::vector<minode> stack{{0, &root_}};
  while (!stack.empty()) {
    auto [min, nd] = stack.back();
    stack.pop_back();
    if (!nd->Watch.empty()) watchDelMin(min, *nd, c, kAll);
    Event childMin = 0;
    if (auto it = nd->Watch.m.find(rec_); it != nd->Watch.m.end()) childMin = it->second;
    for (auto& [elem, child] : nd->Child) stack.push_back({childMin, child.get()});
  }
}

// Takes c out of nd, and cuts nd's internal set back to what the recursive
// registrations still present above (min) and at nd contribute.
void nonrecursiveTree::watchDelMin(Event min, node& nd, const Receiver& c, Event e) {
  auto& m = nd.Watch.m;
  Event r = 0;
  bool hadInternal = false;
  if (auto it = m.find(rec_); it != m.end()) {
    r = it->second;
    it->second = min;
    hadInternal = true;
  }
  eventDiff d = nd.Watch.Del(c, e);
  if (hadInternal) {
    const Event r2 = r & ~(d.before & ~d.after);
    if ((r2 & ~kInternal) == 0) {
      m.erase(rec_);
      if (m.size() == 1 && m.begin()->first == nullptr && m.begin()->second == 0) m.clear();
    } else {
      m[rec_] = min | r2 | Create;
      m[nullptr] = (m[nullptr] | r2 | Create) & ~kOmit;
      if (!d.empty()) {
        if (d.before == (d.after | Create)) {
          d = {};
        } else {
          d.after |= Create;
        }
      }
    }
  }
  if (d.empty()) return;
  // Errors are ignored: the directory may be gone, and its watch with it.
  if (d.after != 0) {
    (void)w_->Rewatch(nd.Name, d.before, d.after);
  } else {
    (void)w_->Unwatch(nd.Name);
  }
}

// Drops every node without registrations and children, deepest first.
void nonrecursiveTree::pruneAll() { pruneBelow(root_); }

// Drops the nodes below top that hold no registrations and no children,
// deepest first; top itself stays.
void nonrecursiveTree::pruneBelow(node& top) {
  struct entry {
    node* nd;
    node* parent;
  };
  std::vector<entry> order;
  std::vector<entry> stack{{&top, nullptr}};
  while (!stack.empty()) {
    entry e = stack.back();
    stack.pop_back();
    order.push_back(e);
    for (auto& [elem, child] : e.nd->Child) stack.push_back({child.get(), e.nd});
  }
  // Children come after their parent in order, so walking it backwards
  // settles every child before its parent is looked at.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (it->parent == nullptr || !droppable(*it->nd)) continue;
    it->parent->Child.erase(std::string(childKey(*it->parent, *it->nd)));
  }
}

size_t nonrecursiveTree::nodeCountForTest() {
  sync::ReadGuard lk(rw_);
  size_t n = 0;
  std::vector<const node*> stack{&root_};
  while (!stack.empty()) {
    const node* nd = stack.back();
    stack.pop_back();
    for (const auto& [elem, child] : nd->Child) {
      n++;
      stack.push_back(child.get());
    }
  }
  return n;
}

}  // namespace tw::notify
