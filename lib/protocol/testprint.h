// Tests only: GoogleTest prints protocol values by their text form.
#pragma once

#include <ostream>

namespace tw::protocol {

template <typename T>
requires requires(const T& v) { v.String(); }
void PrintTo(const T& v, std::ostream* os) { *os << v.String(); }

}  // namespace tw::protocol
