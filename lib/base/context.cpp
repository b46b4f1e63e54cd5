#include "base/context.h"

#include <atomic>
#include <map>
#include <mutex>

#include "base/clock.h"

namespace tw::base {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

struct Context::State : Waitable {
  std::mutex mu;
  Error err;  // guarded by mu; set once
  // Set with err: Done is asked for every block hashed, by every hasher,
  // and must not contend for mu.
  std::atomic<bool> canceled{false};
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  std::function<void()> detach;                         // forgets us in the parent

  // A Select that misses the flag has its waker in place already, and
  // NotifyWakers, called after the flag is set, finds it there.
  bool done() { return canceled.load(); }

  void cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::function<void()> det;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
      canceled.store(true);
      cbs.swap(callbacks);
      det.swap(detach);
    }
    NotifyWakers();
    for (auto& [id, fn] : cbs) fn();
    if (det) det();
  }
};

namespace {

bool tryDone(void* self, void*, void*) { return static_cast<Context::State*>(self)->done(); }

}  // namespace

bool Context::Done() const { return s_ && s_->done(); }

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  return s_->err;
}

void Context::Wait() const { Select(OnDone()); }

Case Context::OnDone() const {
  if (!s_) return Case{};
  return Case{s_.get(), CaseRole::kNone, s_.get(), nullptr, nullptr, &tryDone};
}

uint64_t Context::AddCallback(std::function<void()> fn) const {
  if (!s_) return 0;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->err) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  if (!s_ || id == 0) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  std::weak_ptr<Context::State> weak = child;
  if (parent.s_) {
    uint64_t id = parent.AddCallback([weak] {
      if (auto c = weak.lock()) c->cancel(ErrCanceled);
    });
    std::weak_ptr<Context::State> weakParent = parent.s_;
    std::lock_guard lk(child->mu);
    if (!child->err) {
      child->detach = [weakParent, id] {
        if (auto p = weakParent.lock()) Context(p).RemoveCallback(id);
      };
    }
  }
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->cancel(ErrCanceled);
          }};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration d,
                                                      Clock& clock) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<Context::State> weak = ctx.s_;
  auto timer = std::make_shared<Timer>(clock.AfterFunc(d, [weak] {
    if (auto c = weak.lock()) c->cancel(ErrDeadlineExceeded);
  }));
  ctx.AddCallback([timer] { timer->Stop(); });
  return {ctx, cancel};
}

}  // namespace tw::base
