/*
 * Finds a free name by trying to create it, so there is no gap between a check and the creation.
 * All callers draw suffixes from one generator under its lock, which keeps collisions rare;
 * exclusive creation is what guarantees uniqueness.
 */
#include "osutil/tempfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "fs/util.h"
#include "sync/sync.h"

namespace tw::osutil {

namespace {

constexpr int kMaxAttempts = 10000;
constexpr int kCollisionsBeforeReseed = 10;

struct Generator {
  sync::Mutex randmu;
  uint32_t rand = 0;  // guarded by randmu; 0 until seeded
};

Generator& generator() {
  static Generator* g = new Generator();  // never destroyed: used until exit
  return *g;
}

std::string nextRandomSuffix() {
  Generator& g = generator();
  sync::LockGuard lock(g.randmu);
  // A state that happens to step to 0 is seeded anyway on the next call.
  if (g.rand == 0) g.rand = newSeed();
  return nextSuffix(&g.rand);
}

void reseed() {
  Generator& g = generator();
  sync::LockGuard lock(g.randmu);
  g.rand = newSeed();
}

}  // namespace

std::string nextSuffix(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  // Adding 1000000000 and dropping the leading 1 keeps leading zeros: state 42 steps to 1083814273
  // and gives "083814273".
  return std::to_string(1000000000u + *state % 1000000000u).substr(1);
}

uint32_t newSeed() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ns) + static_cast<uint64_t>(::getpid()));
}

base::Result<std::unique_ptr<fs::File>> TempFile(fs::Filesystem& fs, std::string_view dir,
                                                 std::string_view prefix) {
  int collisions = 0;
  base::Result<std::unique_ptr<fs::File>> last = base::Fail(base::NewError("no attempt made"));
  for (int i = 0; i < kMaxAttempts; i++) {
    std::string name =
        fs::cleanPath(std::string(dir) + "/" + std::string(prefix) + nextRandomSuffix());
    last = fs.OpenFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    // Another name helps only against a collision; other errors are returned at once.
    if (last || !fs::IsExist(last.error())) return last;
    if (++collisions > kCollisionsBeforeReseed) reseed();
  }
  // Still holds the last "exists" error.
  return last;
}

}  // namespace tw::osutil
