// The main of every test program. Its tests make their temporary directories
// under one of its own (TMPDIR), removed when the program ends: a death
// test's child starts the program anew, makes its fixture's directories and
// dies without removing them, so only the parent, which started the run,
// can.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "fs/testing.h"

namespace {
// Set by the program that made the run's directory; its children (death
// tests, programs it starts) find it and leave the directory to it.
constexpr const char* kRunDir = "TW_TEST_RUN_DIR";
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  std::optional<tw::fs::testutil::TempDir> run;
  if (const char* inherited = std::getenv(kRunDir); inherited == nullptr || *inherited == '\0') {
    run.emplace();
    ::setenv("TMPDIR", run->path().c_str(), 1);
    ::setenv(kRunDir, run->path().c_str(), 1);
  }
  return RUN_ALL_TESTS();
}
