/*
 * Turns the build target and the compiler's version macros into fixed names. Arch passes the
 * result of BuildTarget through ArchName, which also answers for targets other than this build's.
 * The returned views refer to string literals, so they stay valid for the whole run.
 */
#include "base/platform.h"

namespace tw::base {

// Two steps are needed because # does not expand its argument: TW_STR(__GNUC__) gives "12" for GCC
// 12, TW_STR2(__GNUC__) would give "__GNUC__".
#define TW_STR2(x) #x
#define TW_STR(x) TW_STR2(x)

std::string_view ArchName(Target t) {
  const bool be = t.bigEndian;
  switch (t.cpu) {
    case CPUFamily::kX86_64:
      return "amd64";
    case CPUFamily::kX32:
      return "amd64p32";
    case CPUFamily::kX86:
      return "386";
    case CPUFamily::kARM64:
      return be ? "arm64be" : "arm64";
    case CPUFamily::kARM:
      return be ? "armbe" : "arm";
    case CPUFamily::kMIPS:
      return be ? "mips" : "mipsle";
    case CPUFamily::kMIPS64:
      return be ? "mips64" : "mips64le";
    case CPUFamily::kPPC:
      return be ? "ppc" : "ppcle";
    case CPUFamily::kPPC64:
      return be ? "ppc64" : "ppc64le";
    case CPUFamily::kRISCV64:
      return "riscv64";
    case CPUFamily::kS390X:
      return "s390x";
    case CPUFamily::kLoong64:
      return "loong64";
    case CPUFamily::kUnknown:
      break;
  }
  return "unknown";
}

std::string_view Arch() { return ArchName(BuildTarget()); }

std::string_view Toolchain() {
#if defined(__clang__)
  // Clang defines __GNUC__ too, so its own macro has to be tested first.
  return "clang-" TW_STR(__clang_major__) "." TW_STR(__clang_minor__) "." TW_STR(
      __clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc-" TW_STR(__GNUC__) "." TW_STR(__GNUC_MINOR__) "." TW_STR(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

}  // namespace tw::base
