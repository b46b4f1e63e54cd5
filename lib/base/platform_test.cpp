/*
 * Checks the naming table with hand-made targets, then the names this build reports for itself.
 * The table rows go straight to ArchName, so one host can check the names of foreign
 * architectures. The other two tests depend on the compiler and machine in use, so they compare
 * with its macros or check only the shape of the text.
 */
#include "base/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tw::base {
namespace {

TEST(Platform, ArchitectureNames) {
  struct Row {
    CPUFamily cpu;
    bool bigEndian;
    std::string_view want;
  } rows[] = {
      {CPUFamily::kX86_64, false, "amd64"},    {CPUFamily::kX32, false, "amd64p32"},
      {CPUFamily::kX86, false, "386"},         {CPUFamily::kARM64, false, "arm64"},
      {CPUFamily::kARM64, true, "arm64be"},    {CPUFamily::kARM, false, "arm"},
      {CPUFamily::kARM, true, "armbe"},        {CPUFamily::kMIPS, false, "mipsle"},
      {CPUFamily::kMIPS, true, "mips"},        {CPUFamily::kMIPS64, false, "mips64le"},
      {CPUFamily::kMIPS64, true, "mips64"},    {CPUFamily::kPPC64, false, "ppc64le"},
      {CPUFamily::kPPC64, true, "ppc64"},      {CPUFamily::kRISCV64, false, "riscv64"},
      {CPUFamily::kS390X, true, "s390x"},      {CPUFamily::kLoong64, false, "loong64"},
      {CPUFamily::kUnknown, false, "unknown"},
  };
  for (const auto& r : rows) {
    // The rows share one expectation line, so the trace tells which of them failed.
    SCOPED_TRACE(std::string(r.want));
    EXPECT_EQ(ArchName({r.cpu, r.bigEndian}), r.want);
  }
}

// The name this build gives itself, checked against the compiler's own
// target macros independently of BuildTarget.
TEST(Platform, ThisBuildNamesItsOwnTarget) {
  constexpr bool le = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  std::string_view want;
#if defined(__x86_64__) && !defined(__ILP32__)
  // An x32 build also defines __x86_64__; it is kept out here because its name differs, and it
  // ends in the skip below.
  want = "amd64";
#elif defined(__i386__)
  want = "386";
#elif defined(__aarch64__)
  want = le ? "arm64" : "arm64be";
#elif defined(__arm__)
  want = le ? "arm" : "armbe";
#elif defined(__mips__) && !defined(__mips64)
  want = le ? "mipsle" : "mips";
#elif defined(__mips__)
  want = le ? "mips64le" : "mips64";
#elif defined(__powerpc64__)
  want = le ? "ppc64le" : "ppc64";
#elif defined(__riscv)
  want = "riscv64";
#else
  // The skip returns from the test, so the comparisons below never run with an empty want.
  GTEST_SKIP() << "no expectation for this target";
#endif
  (void)le;
  EXPECT_EQ(Arch(), want);
  // Guards against a target for which BuildTarget finds no family.
  EXPECT_NE(Arch(), "unknown");
}

TEST(Platform, ToolchainNamesCompilerAndVersion) {
  std::string_view t = Toolchain();
  // Neither compiler name contains a dash, so the first one splits "gcc-12.2.0" into "gcc" and
  // "12.2.0".
  size_t dash = t.find('-');
  ASSERT_NE(dash, std::string_view::npos) << t;
  std::string_view name = t.substr(0, dash), version = t.substr(dash + 1);
  EXPECT_TRUE(name == "gcc" || name == "clang") << t;
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << t;
  // A macro name that was turned into text without being expanded would leave letters here.
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string_view::npos) << t;
}

}  // namespace
}  // namespace tw::base
