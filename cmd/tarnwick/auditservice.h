// The audit service writes every event of the bus to the audit file, one
// compact JSON object per line, for machines to read. Start-up opens the
// file, adds the service to the root supervisor before the first event is
// posted and waits until it has subscribed. Borrows the writer and the bus,
// which outlive it. Serve runs on one supervisor thread; the rest is safe
// from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/io.h"
#include "base/supervisor.h"
#include "events/events.h"

namespace tw::tarnwick {

// One audit line: {"id","globalID","time","type","data"} in that order, "<",
// ">" and "&" inside every text escaped, then a line break.
std::string auditLine(const events::Event& ev);

class auditService final : public base::Service {
 public:
  explicit auditService(base::Writer& w, events::Logger& bus = events::Default())
      : w_(w), bus_(bus) {}
  auditService(const auditService&) = delete;
  auditService& operator=(const auditService&) = delete;

  // Writes each event as it comes until stopped. Write failures are
  // ignored: those events are missing from the file.
  base::Error Serve(const base::Context& ctx) override;
  void Stop() override { stop_.Close(); }
  std::string String() const override { return "auditService"; }

  // Blocks until Serve has subscribed.
  void WaitForStart() { (void)started_.Recv(); }
  // Blocks until Serve has returned.
  void WaitForStop() { (void)stopped_.Recv(); }

 private:
  base::Writer& w_;
  events::Logger& bus_;
  // One-shot signals: raised by closing.
  base::Chan<base::Unit> stop_;
  base::Chan<base::Unit> started_;
  base::Chan<base::Unit> stopped_;
};

// A file writer that owns its descriptor (closed when destroyed).
class fileWriter final : public base::Writer {
 public:
  explicit fileWriter(int fd) : fd_(fd) {}
  ~fileWriter() override;
  fileWriter(const fileWriter&) = delete;
  fileWriter& operator=(const fileWriter&) = delete;
  base::Error Write(std::span<const uint8_t> buf) override;

 private:
  const int fd_;
};

// Creates the audit file at path, which must not exist yet, for writing with
// mode 0600. Errors read "open <path>: <reason>".
base::Result<std::unique_ptr<fileWriter>> createAuditFile(const std::string& path);

}  // namespace tw::tarnwick
