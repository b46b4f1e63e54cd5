/*
 * Turns bus events into JSON lines and sends them through a writer that finishes partial writes.
 * Serve subscribes first and closes started_ only then, so whatever is logged after WaitForStart
 * returns reaches the subscription. On every way out the guards run in reverse order: the bus
 * subscription is dropped, then stopped_ closes and releases WaitForStop.
 */
#include "auditservice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "util/json.h"

namespace tw::tarnwick {

std::string auditLine(const events::Event& ev) {
  std::string line = "{\"id\":";
  util::AppendJSON(line, ev.SubscriptionID);
  line += ",\"globalID\":";
  util::AppendJSON(line, ev.GlobalID);
  line += ",\"time\":";
  util::AppendJSONString(line, ev.Time.RFC3339Nano());
  line += ",\"type\":";
  util::AppendJSONString(line, ev.Type.String());
  line += ",\"data\":";
  util::AppendJSON(line, ev.Data ? *ev.Data : nlohmann::json());
  line += "}\n";
  return line;
}

base::Error auditService::Serve(const base::Context& ctx) {
  struct raiseStopped {
    base::Chan<base::Unit>& c;
    ~raiseStopped() { c.Close(); }
  } onReturn{stopped_};
  auto sub = bus_.Subscribe(events::kAllEvents);
  struct unsubscribe {
    events::Logger& bus;
    std::shared_ptr<events::Subscription>& sub;
    ~unsubscribe() { bus.Unsubscribe(sub); }
  } onReturn2{bus_, sub};
  started_.Close();

  for (;;) {
    events::Event ev;
    bool ok = false;
    int hit = base::Select(sub->C().OnRecv(&ev, &ok), ctx.OnDone(), stop_.OnRecv());
    // Index 0 is the subscription; 1 and 2 are the context and stop_. A false ok means the channel
    // was closed. Events still queued at that moment are not written.
    if (hit != 0 || !ok) return {};
    const std::string line = auditLine(ev);
    (void)w_.Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  }
}

fileWriter::~fileWriter() { ::close(fd_); }

base::Error fileWriter::Write(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    ssize_t n = ::write(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("write", errno);
    }
    // A short write keeps the rest: of 10 bytes with 4 taken, the next round writes 6.
    buf = buf.subspan(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::unique_ptr<fileWriter>> createAuditFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::SysError("open " + path, errno));
  return std::make_unique<fileWriter>(fd);
}

}  // namespace tw::tarnwick
