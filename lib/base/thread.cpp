/*
 * Runs fn on a std::jthread and returns a std::system_error from its constructor as an error.
 */
#include "base/thread.h"

#include <system_error>

namespace tw::base {

Result<std::jthread> StartThread(std::function<void()> fn) {
  try {
    return std::jthread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(SysError("starting a thread", e.code().value()));
  }
}

}  // namespace tw::base
