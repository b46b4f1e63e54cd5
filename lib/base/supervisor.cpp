#include "base/supervisor.h"

#include <unistd.h>

#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace tw::base {

namespace {

// A child's thread: joined once it has ended, so whatever the thread keeps
// until its very end (thread-local state of libraries) is gone when the
// supervisor says the child stopped; detached when left behind.
struct ChildThread {
  std::thread t;
  ~ChildThread() {
    if (t.joinable()) t.detach();
  }
  void Join() {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
};

struct Child {
  std::shared_ptr<Service> svc;
  std::shared_ptr<ChildThread> thread;
  Context ctx;
  std::function<void()> cancel;
  std::shared_ptr<Chan<Unit>> exited;  // closed when the child's thread ends
  bool started = false;
};

}  // namespace

struct Supervisor::Core {
  SupervisorSpec spec;
  Clock* clock;

  std::mutex mu;
  // Guarded by mu:
  std::map<Token, Child> children;
  Token next = 1;
  bool serving = false;
  bool stopped = false;
  Context runCtx;
  std::function<void()> cancelRun;
  double failures = 0;
  Time lastFail;
  Time pausedUntil;
  std::shared_ptr<Chan<Unit>> backgroundDone;

  void log(std::string_view line) {
    if (spec.log) {
      spec.log(line);
      return;
    }
    std::string l(line);
    l.push_back('\n');
    (void)!::write(STDERR_FILENO, l.data(), l.size());
  }

  // Counts one failure; returns how long the next start must wait.
  Duration onFailure() {
    std::lock_guard lk(mu);
    Time now = clock->Now();
    if (lastFail.IsZero()) {
      failures = 1;
    } else {
      double intervals = now.Sub(lastFail).Seconds() / spec.failureDecay.Seconds();
      failures = failures * std::pow(0.5, intervals) + 1;
    }
    lastFail = now;
    if (failures > spec.failureThreshold) {
      Time until = now.Add(spec.failureBackoff);
      if (until.After(pausedUntil)) pausedUntil = until;
    }
    return pausedUntil.After(now) ? pausedUntil.Sub(now) : Duration();
  }

  double currentFailures() {
    std::lock_guard lk(mu);
    if (lastFail.IsZero()) return 0;
    double intervals = clock->Now().Sub(lastFail).Seconds() / spec.failureDecay.Seconds();
    return failures * std::pow(0.5, intervals);
  }

  static void runChild(std::shared_ptr<Core> core, std::shared_ptr<Service> svc, Context ctx,
                       std::shared_ptr<Chan<Unit>> exited) {
    while (!ctx.Done()) {
      Error err = svc->Serve(ctx);
      if (ctx.Done()) break;
      if (err) {
        core->log(core->spec.name + ": service " + svc->String() + " failed: " + err.Text());
      } else {
        core->log(core->spec.name + ": service " + svc->String() + " returned unexpectedly");
      }
      Duration wait = core->onFailure();
      if (wait > Duration()) {
        core->log(core->spec.name + ": too many service failures, pausing restarts for " +
                  wait.String());
        if (!core->clock->Sleep(wait, ctx)) break;
      }
    }
    // Let go before saying so: whoever waits for the exit may then drop the
    // last reference, and the service must not end on this thread later.
    svc.reset();
    core.reset();
    exited->Close();
  }

  // Caller holds mu.
  void startLocked(const std::shared_ptr<Core>& self, Child& c) {
    auto [ctx, cancel] = WithCancel(runCtx);
    c.ctx = ctx;
    c.cancel = cancel;
    c.started = true;
    c.thread = std::make_shared<ChildThread>();
    c.thread->t = std::thread(runChild, self, c.svc, ctx, c.exited);
  }

  // Cancels the given children, then waits for them up to the stop time-out
  // in all. Children not ended by then are logged and left behind.
  void stopChildren(std::vector<Child> list) {
    for (auto& c : list) {
      if (c.cancel) c.cancel();
    }
    for (auto& c : list) c.svc->Stop();
    Timer deadline = clock->NewTimer(spec.stopTimeout);
    bool timedOut = false;
    for (auto& c : list) {
      if (!c.started) continue;
      if (!timedOut && Select(c.exited->OnRecv(), deadline.C().OnRecv()) == 1) timedOut = true;
      if (timedOut && !c.exited->Closed()) {
        log(spec.name + ": service " + c.svc->String() + " did not stop within " +
            spec.stopTimeout.String() + ", leaving it behind");
      } else if (c.thread) {
        c.thread->Join();
      }
    }
  }
};

Supervisor::Supervisor(SupervisorSpec spec) : core_(std::make_shared<Core>()) {
  core_->spec = std::move(spec);
  core_->clock = core_->spec.clock ? core_->spec.clock : &RealClock();
}

Supervisor::~Supervisor() {
  Stop();
  std::shared_ptr<Chan<Unit>> done;
  {
    std::lock_guard lk(core_->mu);
    done = core_->backgroundDone;
  }
  if (done) (void)done->Recv();
}

Supervisor::Token Supervisor::Add(std::shared_ptr<Service> svc) {
  std::lock_guard lk(core_->mu);
  Token t = core_->next++;
  Child& c = core_->children[t];
  c.svc = std::move(svc);
  c.exited = std::make_shared<Chan<Unit>>(0);
  if (core_->serving && !core_->stopped) core_->startLocked(core_, c);
  return t;
}

Error Supervisor::Remove(Token token) {
  Child c;
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->children.find(token);
    if (it == core_->children.end()) return NewError("no such service");
    c = std::move(it->second);
    core_->children.erase(it);
  }
  core_->stopChildren({c});
  return {};
}

Error Supervisor::RemoveNoWait(Token token) {
  Child c;
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->children.find(token);
    if (it == core_->children.end()) return NewError("no such service");
    c = std::move(it->second);
    core_->children.erase(it);
  }
  // The child's thread holds the core and its exit channel, so it may end
  // after the supervisor has forgotten it.
  if (c.cancel) c.cancel();
  c.svc->Stop();
  return {};
}

Error Supervisor::Serve(const Context& ctx) {
  {
    std::lock_guard lk(core_->mu);
    if (core_->serving) return NewError("supervisor " + core_->spec.name + " is already serving");
    if (core_->stopped) return {};
    auto [run, cancel] = WithCancel(ctx);
    core_->runCtx = run;
    core_->cancelRun = cancel;
    core_->serving = true;
    for (auto& [t, c] : core_->children) core_->startLocked(core_, c);
  }
  core_->runCtx.Wait();
  std::vector<Child> list;
  {
    std::lock_guard lk(core_->mu);
    for (auto& [t, c] : core_->children) {
      if (c.started) list.push_back(c);
      c.started = false;
    }
    core_->serving = false;
  }
  core_->stopChildren(std::move(list));
  core_->cancelRun();
  return {};
}

void Supervisor::Stop() {
  std::function<void()> cancel;
  {
    std::lock_guard lk(core_->mu);
    core_->stopped = true;
    cancel = core_->cancelRun;
  }
  if (cancel) cancel();
}

std::string Supervisor::String() const { return core_->spec.name; }

void Supervisor::ServeBackground(const Context& ctx) {
  auto done = std::make_shared<Chan<Unit>>(0);
  {
    std::lock_guard lk(core_->mu);
    core_->backgroundDone = done;
  }
  // The thread holds the core, so it may outlive a supervisor left behind.
  std::thread([this, ctx, done] {
    (void)Serve(ctx);
    done->Close();
  }).detach();
}

double Supervisor::Failures() { return core_->currentFailures(); }

}  // namespace tw::base
