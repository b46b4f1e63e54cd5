// Collects what the default logger writes while it lives; tests only. Safe
// from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace tw::upgrade::testing {

class LogCapture {
 public:
  LogCapture() {
    logger::DefaultLogger().SetOutput([this](std::string_view s) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(s);
    });
  }
  // The output callback holds this object's address, so it must be removed before the members go.
  // This is also why copying is deleted.
  ~LogCapture() { logger::DefaultLogger().SetOutput(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Counts the captured writes that contain needle, not its occurrences: a write holding it twice
  // adds one.
  int Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tw::upgrade::testing
