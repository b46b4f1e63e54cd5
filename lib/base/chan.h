// Chan<T>: a queue between threads. Capacity 0 is a hand-over (Send returns
// once a receiver took the value); capacity N buffers N values. Close wakes
// everyone: receivers drain what is buffered and then see ErrChanClosed,
// pending senders get ErrChanClosed. Blocking calls honour a Context. Not
// copyable; share it by reference or shared_ptr. Safe from any thread.
//
// A buffered value wakes one waiting receiver, not all of them: a pool of
// workers on one queue would otherwise all wake for every value. A woken
// receiver that leaves without a value while values remain (another case
// of its Select won, or its context ended) wakes the next one in turn. In
// the same way a value taken from a full buffer wakes one sender waiting
// for room, so that many producers on one queue do not all wake for every
// value its consumer takes.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/select.h"

namespace tw::base {

extern const Error ErrChanClosed;  // "channel closed"

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <typename T>
class Chan : public Waitable {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}

  size_t Cap() const { return cap_; }
  size_t Len() {
    std::lock_guard lk(mu_);
    return cap_ == 0 ? 0 : buf_.size();
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Wakes every waiter; later sends fail. Closing twice is harmless.
  void Close() {
    std::deque<std::shared_ptr<Handover>> offers;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      offers = senders_;
    }
    NotifyWakers();
    for (auto& h : offers) h->Wake();
  }

  // Puts v into the channel, waiting for room (or, at capacity 0, for a
  // receiver). Returns ErrChanClosed or the context's error on failure.
  Error Send(T v, const Context& ctx = {});
  // Puts v in only when that needs no waiting for room or for a receiver.
  // At capacity 0 it succeeds only once a receiver took the value: a
  // receiver already waiting is given the value, and the call waits for it
  // to take it or to take another of its cases; false when no receiver
  // took it.
  bool TrySend(T v) {
    if (cap_ == 0) return tryHandOver(std::move(v));
    return trySendLocked(&v);
  }

  // Takes the next value, waiting for one. ErrChanClosed once closed and empty.
  Result<T> Recv(const Context& ctx = {});
  // The next value when one is there now.
  std::optional<T> TryRecv() {
    T out;
    bool ok = false;
    if (tryRecv(this, &out, &ok) && ok) return std::optional<T>(std::move(out));
    return std::nullopt;
  }

  // Select cases. OnRecv stores the value in *out (when out is given) and
  // sets *ok to false when the channel was closed and empty instead.
  // OnSend moves *v into the channel; at capacity 0 it completes only when
  // a receiver takes the value, which until then is offered only while the
  // Select sleeps, and is back in *v when another case wins.
  Case OnRecv(T* out = nullptr, bool* ok = nullptr) {
    return Case{this, CaseRole::kRecv, this, out, ok, &tryRecv};
  }
  Case OnSend(T* v) {
    if (cap_ == 0) {
      return Case{this, CaseRole::kSend, this, v, nullptr, nullptr, &offerThunk, &withdrawThunk};
    }
    return Case{this, CaseRole::kSend, this, v, nullptr, &trySendThunk};
  }

  void AddWaker(Waker* w, CaseRole role) override {
    if (role == CaseRole::kRecv) {
      std::lock_guard lk(mu_);
      recvWaiters_++;
      // Added on the waiting thread itself, which the receive attempts of
      // its Select then run on.
      receivers_.push_back({w, std::this_thread::get_id(), false});
    } else if (role == CaseRole::kSend && cap_ > 0) {
      std::lock_guard lk(mu_);
      roomWaiters_.push_back({w, std::this_thread::get_id(), false});
    }
    Waitable::AddWaker(w, role);
  }
  void RemoveWaker(Waker* w, CaseRole role) override {
    if (role == CaseRole::kSend && cap_ > 0) {
      std::lock_guard lk(mu_);
      // Room this sender was woken for but did not use goes to another.
      leaveLocked(roomWaiters_, w, buf_.size() < cap_);
    }
    std::vector<std::shared_ptr<Handover>> trying;
    if (role == CaseRole::kRecv) {
      std::lock_guard lk(mu_);
      recvWaiters_--;
      // Values this receiver was woken for but did not take go to another.
      leaveLocked(receivers_, w, cap_ > 0 && !buf_.empty());
      // A TrySend waiting for this receiver learns that it is gone.
      for (const auto& h : senders_) {
        if (h->trying) trying.push_back(h);
      }
    }
    Waitable::RemoveWaker(w, role);
    for (auto& h : trying) h->Wake();
  }

 private:
  // One value offered at capacity 0. A blocking sender waits on it alone, so
  // taking a value wakes only that value's sender. An offer of a Select
  // names the Select's set and case; it is taken only by claiming the set.
  struct Handover : Waitable {
    explicit Handover(T v) : value(std::move(v)) {}
    void Wake() { NotifyWakers(); }
    T value;
    bool taken = false;       // guarded by the channel's mu_
    OfferSet* set = nullptr;  // set at construction
    int index = 0;            // the case within the set
    bool trying = false;      // set at construction: the offer of a TrySend
  };

  // The first offer a receiver may take now, removed from the queue; mu_ held.
  std::shared_ptr<Handover> takeOfferLocked() {
    for (auto it = senders_.begin(); it != senders_.end(); ++it) {
      // A Select busy with its other cases, or whose other send was taken,
      // keeps its offer out of reach.
      if ((*it)->set && !(*it)->set->TryClaim((*it)->index)) continue;
      auto h = std::move(*it);
      senders_.erase(it);
      return h;
    }
    return nullptr;
  }

  static void offerThunk(void* self, void* v, OfferSet* set, int index) {
    auto* c = static_cast<Chan*>(self);
    {
      std::lock_guard lk(c->mu_);
      bool offered = false;
      for (const auto& h : c->senders_) offered = offered || (h->set == set && h->index == index);
      if (!offered && !c->closed_) {
        auto h = std::make_shared<Handover>(std::move(*static_cast<T*>(v)));
        h->set = set;
        h->index = index;
        c->senders_.push_back(std::move(h));
      }
    }
    c->NotifyWakers(RoleBit(CaseRole::kRecv));
  }

  static void withdrawThunk(void* self, void* v, OfferSet* set, int index) {
    auto* c = static_cast<Chan*>(self);
    std::lock_guard lk(c->mu_);
    for (auto it = c->senders_.begin(); it != c->senders_.end(); ++it) {
      if ((*it)->set != set || (*it)->index != index) continue;
      *static_cast<T*>(v) = std::move((*it)->value);
      c->senders_.erase(it);
      return;
    }
  }

  // A receiver blocked in a Select, as this channel knows it. woken: it was
  // woken for a value and has not tried this channel since, so it will try
  // again without being woken anew.
  struct Receiver {
    Waker* waker;
    std::thread::id thread;
    bool woken;
  };

  // Wakes one blocked waiter of the list that is not due to try again
  // already, if any; mu_ held, which keeps the waiter's waker alive.
  static void wakeOneLocked(std::vector<Receiver>& waiters) {
    for (auto& r : waiters) {
      if (r.woken) continue;
      r.woken = true;
      r.waker->Notify();
      return;
    }
  }
  void wakeOneReceiverLocked() { wakeOneLocked(receivers_); }

  // A waiter leaves its list. If what it may have been woken for is still
  // there (pending) and no other waiter is already woken for it, one is.
  // mu_ held.
  static void leaveLocked(std::vector<Receiver>& waiters, Waker* w, bool pending) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->waker == w) {
        waiters.erase(it);
        break;
      }
    }
    if (!pending) return;
    for (const auto& r : waiters) {
      if (r.woken) return;
    }
    wakeOneLocked(waiters);
  }

  // The waiter entries of the calling thread are about to try again: what
  // happens after this attempt must wake them anew. mu_ held.
  static void triedLocked(std::vector<Receiver>& waiters) {
    if (waiters.empty()) return;
    const auto me = std::this_thread::get_id();
    for (auto& r : waiters) {
      if (r.thread == me) r.woken = false;
    }
  }

  static bool tryRecv(void* self, void* out, void* okp) {
    auto* c = static_cast<Chan*>(self);
    std::shared_ptr<Handover> taken;
    {
      std::lock_guard lk(c->mu_);
      // A blocked receiver trying again: a value that comes after this
      // attempt must wake it anew.
      triedLocked(c->receivers_);
      if (c->cap_ > 0 && !c->buf_.empty()) {
        if (out) *static_cast<T*>(out) = std::move(c->buf_.front());
        c->buf_.pop_front();
        // Room for one sender waiting for it.
        wakeOneLocked(c->roomWaiters_);
        if (okp) *static_cast<bool*>(okp) = true;
        return true;
      } else if (c->cap_ == 0 && (taken = c->takeOfferLocked()) != nullptr) {
        if (out) *static_cast<T*>(out) = std::move(taken->value);
        taken->taken = true;
      } else if (c->closed_) {
        if (okp) *static_cast<bool*>(okp) = false;
        return true;
      } else {
        return false;
      }
    }
    if (okp) *static_cast<bool*>(okp) = true;
    if (taken) taken->Wake();
    // A Select's offer taken.
    c->NotifyWakers(RoleBit(CaseRole::kSend));
    return true;
  }

  static bool trySendThunk(void* self, void* v, void*) {
    return static_cast<Chan*>(self)->trySendLocked(static_cast<T*>(v));
  }

  // Capacity above 0 only.
  bool trySendLocked(T* v) {
    std::lock_guard lk(mu_);
    // A blocked sender trying again: room made after this attempt must
    // wake it anew.
    triedLocked(roomWaiters_);
    if (closed_ || buf_.size() >= cap_) return false;
    buf_.push_back(std::move(*v));
    wakeOneReceiverLocked();
    return true;
  }

  // TrySend at capacity 0. A waiting receiver may still take another of
  // its cases, so the value is offered and the call waits until a receiver
  // took it or no receiver waits any more. That wait is short: a woken
  // receiver tries its cases at once, and one that comes later tries this
  // channel before it waits. Offers queued before this one go first, so
  // the value is offered only while more receivers wait than there are
  // offers to take.
  bool tryHandOver(T v) {
    auto h = std::make_shared<Handover>(std::move(v));
    h->trying = true;
    {
      std::lock_guard lk(mu_);
      if (closed_ || recvWaiters_ <= senders_.size()) return false;
      senders_.push_back(h);
    }
    Waker waker;
    h->AddWaker(&waker, CaseRole::kNone);
    NotifyWakers(RoleBit(CaseRole::kRecv));
    bool taken = false;
    while (true) {
      const uint64_t gen = waker.Generation();
      {
        std::lock_guard lk(mu_);
        if (h->taken) {
          taken = true;
          break;
        }
        if (closed_ || recvWaiters_ == 0) {
          for (auto it = senders_.begin(); it != senders_.end(); ++it) {
            if (*it == h) {
              senders_.erase(it);
              break;
            }
          }
          break;
        }
      }
      waker.WaitPast(gen);
    }
    h->RemoveWaker(&waker, CaseRole::kNone);
    return taken;
  }

  const size_t cap_;
  std::mutex mu_;
  // Guarded by mu_:
  bool closed_ = false;
  std::deque<T> buf_;                              // capacity > 0
  std::deque<std::shared_ptr<Handover>> senders_;  // capacity 0: values offered
  size_t recvWaiters_ = 0;                         // receivers blocked right now
  std::vector<Receiver> receivers_;                // the same receivers, in arrival order
  std::vector<Receiver> roomWaiters_;  // capacity > 0: senders blocked for room, in arrival order
};

template <typename T>
Error Chan<T>::Send(T v, const Context& ctx) {
  if (cap_ > 0) {
    T* pv = &v;
    // Try the send first so a ready channel wins over a done context.
    if (trySendLocked(pv)) return {};
    Case sendCase = OnSend(pv);
    // A closed channel: report it rather than wait forever.
    struct Closed {
      static bool attempt(void* self, void*, void*) { return static_cast<Chan*>(self)->Closed(); }
    };
    Case closedCase{this, CaseRole::kNone, this, nullptr, nullptr, &Closed::attempt};
    int hit = Select(sendCase, closedCase, ctx.OnDone());
    if (hit == 0) return {};
    if (hit == 1) return ErrChanClosed;
    return ctx.Err();
  }
  // Hand-over: offer the value and wait until a receiver takes it.
  auto h = std::make_shared<Handover>(std::move(v));
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrChanClosed;
    senders_.push_back(h);
  }
  NotifyWakers(RoleBit(CaseRole::kRecv));
  struct Taken {
    static bool attempt(void* self, void* hp, void*) {
      auto* c = static_cast<Chan*>(self);
      std::lock_guard lk(c->mu_);
      return static_cast<Handover*>(hp)->taken || c->closed_;
    }
  };
  Case takenCase{h.get(), CaseRole::kNone, this, h.get(), nullptr, &Taken::attempt};
  Select(takenCase, ctx.OnDone());
  std::lock_guard lk(mu_);
  if (h->taken) return {};
  for (auto it = senders_.begin(); it != senders_.end(); ++it) {
    if (*it == h) {
      senders_.erase(it);
      break;
    }
  }
  return closed_ ? ErrChanClosed : ctx.Err();
}

template <typename T>
Result<T> Chan<T>::Recv(const Context& ctx) {
  T value{};
  bool ok = false;
  int hit = Select(OnRecv(&value, &ok), ctx.OnDone());
  if (hit == 0) {
    if (!ok) return Fail(ErrChanClosed);
    return value;
  }
  return Fail(ctx.Err());
}

}  // namespace tw::base
