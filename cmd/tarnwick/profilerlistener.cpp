/*
 * Serves an index page and the CPU, heap and block profiles over plain HTTP. Start binds the
 * address, switches block profiling on and hands the server to a profilerListener, whose thread
 * serves until the destructor closes it. The routes share one profiler and one clock, both held by
 * reference, so these must outlive the handler.
 */
#include "profilerlistener.h"

#include <charconv>

#include "base/blockprofile.h"
#include "base/format.h"
#include "blockprof.h"
#include "cpuprof.h"
#include "http/mux.h"
#include "net/listener.h"

namespace tw::tarnwick {

namespace {

constexpr std::string_view kIndex = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Profiles (pprof format):<br>
<a href="profile?seconds=30">profile</a>: CPU profile; "seconds" sets its length (30 when not given, at most 300)<br>
<a href="heap">heap</a>: sampled heap allocations in use<br>
<a href="block">block</a>: waits that slept, by call stack<br>
</body>
</html>
)";

void sendProfile(http::ResponseWriter& w, const base::Result<std::string>& data) {
  if (!data) return http::Error(w, data.error().Text(), 500);
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("Content-Disposition", "attachment; filename=\"profile\"");
  (void)w.Write(*data);
}

}  // namespace

http::Handler profilerHandler(profilerView& prof, base::Clock& clock) {
  auto mux = std::make_shared<http::ServeMux>();
  // Block profiles report the time since this moment as their duration, not the time since the
  // previous request.
  const base::Time start = clock.Now();
  mux->Handle("/debug/pprof/", [](http::ResponseWriter& w, http::Request& r) {
    // The pattern ends in a slash and so also catches unknown paths below it; these get a 404
    // instead of the index.
    if (r.Path() != "/debug/pprof/") return http::NotFound(w, r);
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(kIndex);
  });
  mux->Handle("/debug/pprof/profile", [&prof, &clock](http::ResponseWriter& w, http::Request& r) {
    const std::string text = r.Query("seconds");
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be a positive number: "60" is taken, while "", "60s" and "-5" all fall
    // back to 30 seconds.
    if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) {
      seconds = kDefaultCPUProfileDuration.WholeSeconds();
    }
    // As bounded as the REST API's: the same one profiler, and no login.
    if (seconds > kMaxCPUProfileDuration.WholeSeconds()) {
      return http::Error(w, "A CPU profile may take at most 300 seconds", 400);
    }
    // A refused request returns before StopCPUProfile, so it cannot end the profile another
    // request is taking. That case answers 409, other failures 500.
    if (auto err = prof.StartCPUProfile()) {
      return http::Error(w, err.Text(), base::Is(err, ErrCPUProfileRunning) ? 409 : 500);
    }
    // Holds this request for the full length of the profile.
    clock.Sleep(base::Seconds(seconds));
    sendProfile(w, prof.StopCPUProfile());
  });
  mux->Handle("/debug/pprof/heap", [&prof](http::ResponseWriter& w, http::Request&) {
    sendProfile(w, prof.HeapProfile());
  });
  mux->Handle("/debug/pprof/block", [&clock, start](http::ResponseWriter& w, http::Request&) {
    const base::Time now = clock.Now();
    sendProfile(w, blockProfile(now.UnixNanos(), now.Sub(start).Nanoseconds()));
  });
  return [mux](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); };
}

base::Result<std::unique_ptr<profilerListener>> profilerListener::Start(std::string_view addr,
                                                                        base::Clock* clock,
                                                                        profilerView* prof) {
  // Comes first, so that an address that cannot be bound leaves block profiling untouched and
  // starts no thread.
  auto l = net::Listen("tcp", addr);
  if (!l) return base::Fail(l.error());
  base::SetBlockProfiling(true);
  auto server = std::make_unique<http::Server>(
      http::PlainListener(std::move(*l)),
      profilerHandler(prof ? *prof : processProfiler(), clock ? *clock : base::RealClock()));
  return std::unique_ptr<profilerListener>(new profilerListener(std::move(server)));
}

// The thread uses server_ as soon as it starts, so server_ has to be declared before thread_ in
// the class.
profilerListener::profilerListener(std::unique_ptr<http::Server> server)
    : server_(std::move(server)), thread_([this] { (void)server_->Serve(); }) {}

profilerListener::~profilerListener() {
  // Close has to precede join: it makes Serve return, and without that the join would wait
  // forever.
  server_->Close();
  thread_.join();
}

}  // namespace tw::tarnwick
