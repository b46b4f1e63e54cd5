// TWPROFILER: a plain HTTP listener for developers with the profiling
// pages under "/debug/pprof/": an index, "profile?seconds=N" (CPU),
// "heap" and "block", each profile in the pprof format. It has no login, so
// it belongs on a loopback address.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "http/response.h"
#include "http/server.h"
#include "profiler.h"

namespace tw::tarnwick {

// The pages; clock times the CPU profiles.
http::Handler profilerHandler(profilerView& prof, base::Clock& clock);

class profilerListener {
 public:
  // Listens on addr and serves on a thread of its own; also makes the
  // blocking profile record every wait that slept.
  static base::Result<std::unique_ptr<profilerListener>> Start(
      std::string_view addr, base::Clock* clock = nullptr,
      profilerView* prof = nullptr);  // processProfiler() when null
  // Stops serving and waits for the thread.
  ~profilerListener();
  std::string Addr() const { return server_->Addr(); }

 private:
  explicit profilerListener(std::unique_ptr<http::Server> server);
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace tw::tarnwick
