// stopSignal: a flag that is raised once and stays raised, which any number
// of threads may test or wait for (alone, or in a Select with other things
// through Context). The model raises one when a device's connection has
// fully closed and one to stop each index sender. Copies share one flag.
// Safe from any thread. Internal to the model.
#pragma once

#include <functional>
#include <utility>

#include "base/context.h"

namespace tw::model {

class stopSignal {
 public:
  stopSignal() {
    auto [ctx, raise] = base::WithCancel(base::Background());
    ctx_ = std::move(ctx);
    raise_ = std::move(raise);
  }

  // Idempotent; never blocks.
  void Raise() const { raise_(); }
  bool Raised() const { return ctx_.Done(); }
  void Wait() const { ctx_.Wait(); }
  // Done once raised.
  const base::Context& Context() const { return ctx_; }

 private:
  base::Context ctx_;
  std::function<void()> raise_;
};

}  // namespace tw::model
