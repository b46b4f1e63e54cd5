// Context: a cancellation signal handed down to scans, watches, walks and
// runners. Cancelling a context cancels its children; a context made with a
// time-out cancels itself when its Clock says the time is up. Cheap to copy
// (a shared handle); safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "base/select.h"

namespace tw::base {

class Clock;

// Err() of a context that was cancelled, or whose time ran out.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // The background context: never done.
  Context() = default;

  bool Done() const;
  // Success while not done; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  // Blocks until done. With a background context this never returns.
  void Wait() const;
  // A Select case that is ready once the context is done.
  Case OnDone() const;

  // Runs fn once when the context is done (at once when it already is).
  // fn runs on the cancelling thread and must not block. Returns a
  // registration to pass to RemoveCallback.
  uint64_t AddCallback(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration d,
                                                               Clock& clock);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

inline Context Background() { return Context(); }

// A child of parent and the function that cancels it (idempotent). The
// caller must call the function when done so the parent forgets the child.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// As WithCancel; the child also ends with ErrDeadlineExceeded after d on clock.
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration d,
                                                      Clock& clock);

}  // namespace tw::base
