#include "gopen/gopen.h"

#include <string>

#include "exec/exec.h"

namespace tw::gopen {

base::Error Start(std::string_view target) {
  // An argument list, never a shell: the target is one argument whatever it holds.
  exec::Command cmd{.args = {"xdg-open", std::string(target)},
                    .in = exec::Stdio::kNull,
                    .out = exec::Stdio::kNull,
                    .err = exec::Stdio::kNull};
  auto p = exec::Process::Start(cmd);
  if (!p) return p.error();
  // Dropped unwaited: a thread of its own reaps it when it ends.
  return {};
}

}  // namespace tw::gopen
