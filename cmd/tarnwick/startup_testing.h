// In-process test helpers of the program: a capture of the process
// logger's lines. Included by tests only.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace tw::tarnwick::testutil {

// Takes the process logger's output while it lives; standard output again
// afterwards.
class LogCapture {
 public:
  LogCapture() {
    logger::DefaultLogger().SetOutput([this](std::string_view s) {
      std::lock_guard g(mu_);
      text_.append(s);
    });
  }
  ~LogCapture() { logger::DefaultLogger().SetOutput({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace tw::tarnwick::testutil
