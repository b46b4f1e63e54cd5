// The verbose service writes one readable log line per event of the bus at
// verbose level, through the "main" facility. Log lines name a secret
// folder by its hash, never by its ID (the secret text; see redaction.h).
// Start-up adds it to the root supervisor without waiting for it. Borrows
// the bus, which outlives it. Serve runs on one supervisor thread;
// formatEvent and the rest are safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "base/chan.h"
#include "base/supervisor.h"
#include "events/events.h"

namespace tw::tarnwick {

class verboseService final : public base::Service {
 public:
  // Where the lines go: the "main" facility at verbose level unless a test
  // says otherwise.
  using Sink = std::function<void(const std::string& line)>;
  explicit verboseService(events::Logger& bus = events::Default(), Sink sink = {});
  verboseService(const verboseService&) = delete;
  verboseService& operator=(const verboseService&) = delete;

  // Logs a line for each event that gets one, until stopped.
  base::Error Serve(const base::Context& ctx) override;
  void Stop() override { stop_.Close(); }
  std::string String() const override { return "verboseService"; }

  // Blocks until the first Serve has subscribed.
  void WaitForStart() { (void)started_.Recv(); }

  // The event's line; empty for an event that gets none.
  std::string formatEvent(const events::Event& ev);

 private:
  events::Logger& bus_;
  Sink sink_;
  base::Chan<base::Unit> stop_;
  base::Chan<base::Unit> started_;
};

}  // namespace tw::tarnwick
