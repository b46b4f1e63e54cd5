// Tests only: the text the process logger writes while a capture lives,
// with the named debug facilities switched on meanwhile.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace tw::logger::testing {

class CapturedText {
 public:
  explicit CapturedText(std::initializer_list<std::string_view> debug = {})
      : debug_(debug.begin(), debug.end()) {
    DefaultLogger().SetOutput([this](std::string_view s) {
      std::lock_guard g(mu_);
      text_.append(s);
    });
    for (const auto& f : debug_) DefaultLogger().SetDebug(f, true);
  }
  ~CapturedText() {
    for (const auto& f : debug_) DefaultLogger().SetDebug(f, false);
    DefaultLogger().SetFlags(DefaultLineFlags());
    DefaultLogger().SetOutput(nullptr);
  }
  CapturedText(const CapturedText&) = delete;
  CapturedText& operator=(const CapturedText&) = delete;
  std::string text() {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  const std::vector<std::string> debug_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace tw::logger::testing
