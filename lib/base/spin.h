// A pause for busy-wait loops: it tells the processor that the thread is
// spinning, which spares power and the other hardware thread of its core.
#pragma once

namespace tw::base {

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace tw::base
