// The platform this program was built for, named as peers, release servers
// and the usage report know it: the operating system, the architecture in
// the naming of release assets ("amd64", "arm64", "386", "arm", "mipsle",
// ...) and the compiler that built it. Fixed when the program is compiled;
// any thread.
#pragma once

#include <string_view>

namespace tw::base {

inline constexpr std::string_view kOS = "linux";

// The processor families a build can target; each has one architecture
// name per byte order.
enum class CPUFamily {
  kUnknown,
  kX86_64,
  kX32,  // x86-64 with 32-bit pointers
  kX86,
  kARM64,
  kARM,
  kMIPS,
  kMIPS64,
  kPPC,
  kPPC64,
  kRISCV64,
  kS390X,
  kLoong64,
};

struct Target {
  CPUFamily cpu = CPUFamily::kUnknown;
  bool bigEndian = false;
};

// The target of this build, read from the compiler's predefined macros.
constexpr Target BuildTarget() {
  Target t;
  t.bigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
#if defined(__x86_64__) && defined(__ILP32__)
  t.cpu = CPUFamily::kX32;
#elif defined(__x86_64__)
  t.cpu = CPUFamily::kX86_64;
#elif defined(__i386__)
  t.cpu = CPUFamily::kX86;
#elif defined(__aarch64__)
  t.cpu = CPUFamily::kARM64;
#elif defined(__arm__)
  t.cpu = CPUFamily::kARM;
#elif defined(__mips__) && defined(__mips64)
  t.cpu = CPUFamily::kMIPS64;
#elif defined(__mips__)
  t.cpu = CPUFamily::kMIPS;
#elif defined(__powerpc64__)
  t.cpu = CPUFamily::kPPC64;
#elif defined(__powerpc__)
  t.cpu = CPUFamily::kPPC;
#elif defined(__riscv) && __riscv_xlen == 64
  t.cpu = CPUFamily::kRISCV64;
#elif defined(__s390x__)
  t.cpu = CPUFamily::kS390X;
#elif defined(__loongarch64)
  t.cpu = CPUFamily::kLoong64;
#endif
  return t;
}

// The architecture name of a target ("mipsle" for little-endian 32-bit
// MIPS, "ppc64" and "ppc64le", ...); "unknown" for an unknown family.
std::string_view ArchName(Target t);

// The architecture name of this build.
std::string_view Arch();

// The compiler that built the program and its version: "gcc-12.2.0",
// "clang-19.1.7".
std::string_view Toolchain();

}  // namespace tw::base
