// Services and the supervisor tree that keeps them running. A supervisor
// runs each child on a thread of its own and starts it again when its Serve
// returns or fails. Failures are counted with a half-life (30 s); while the
// count is above the threshold (5) a restart first waits (15 s). Stopping
// cancels every child at once and waits at most a time-out (10 s) in all;
// children still running then are logged and left behind. A Supervisor is
// itself a Service, so trees nest. Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace tw::base {

class Service {
 public:
  virtual ~Service() = default;
  // Runs until ctx is done (or Stop was called); returning any earlier
  // counts as a failure and the service is started again.
  virtual Error Serve(const Context& ctx) = 0;
  // Extra action to make Serve return, for services that block on something
  // a context cannot wake. The context is cancelled first in any case.
  virtual void Stop() {}
  virtual std::string String() const = 0;
};

struct SupervisorSpec {
  std::string name{};
  double failureThreshold = 5;
  Duration failureBackoff = Seconds(15);
  Duration failureDecay = Seconds(30);  // half-life of the failure count
  Duration stopTimeout = Seconds(10);
  Clock* clock = nullptr;  // RealClock() when null
  // Receives the supervisor's log lines; stderr when empty.
  std::function<void(std::string_view)> log{};
};

class Supervisor : public Service {
 public:
  using Token = uint64_t;

  explicit Supervisor(SupervisorSpec spec);
  ~Supervisor() override;  // stops the children, as Stop
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Adds a child; it starts at once when the supervisor is serving.
  Token Add(std::shared_ptr<Service> svc);
  // Stops one child and waits for it (up to the stop time-out).
  Error Remove(Token token);
  // Cancels one child, calls its Stop and forgets it without waiting for it
  // to end, for owners that remove children while holding locks the child
  // may still need on its way out. The child's Stop must not block.
  Error RemoveNoWait(Token token);

  // Runs the children until ctx is done or Stop is called, then stops them.
  Error Serve(const Context& ctx) override;
  void Stop() override;
  std::string String() const override;

  // Starts Serve on a thread of its own; Stop (or the destructor) ends it
  // and waits for the children as Serve does.
  void ServeBackground(const Context& ctx = {});

  // The current failure count (after decay); for diagnostics and tests.
  double Failures();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tw::base
