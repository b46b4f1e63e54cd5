#include "model/pullerrors.h"

#include <mutex>

#include "base/format.h"
#include "base/quote.h"
#include "model/debug.h"

namespace tw::model {

void pullErrorTable::newError(std::string_view context, const std::string& path,
                              const base::Error& err) {
  {
    std::lock_guard lk(errorsMut_);
    // The first error of a path in a pass tells what went wrong; what
    // follows is usually its consequence.
    if (errors_.contains(path)) return;
    errors_.emplace(path, fmt::format("{}: {}", context, err));
  }
  l().Infof("Puller (folder {}, file {}): {}: {}", description_, base::Quote(path), context, err);
}

void pullErrorTable::clearErrors() {
  std::lock_guard lk(errorsMut_);
  errors_.clear();
}

std::vector<FileError> pullErrorTable::PullErrors() const {
  std::lock_guard lk(errorsMut_);
  // The map's order is the byte order of the paths (std::string compares
  // its characters as unsigned).
  std::vector<FileError> out;
  out.reserve(errors_.size());
  for (const auto& [path, text] : errors_) out.push_back({path, text});
  return out;
}

}  // namespace tw::model
