// Test helper: a whole file's bytes. Included by tests only.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace tw::base::testing {

// The file's bytes; "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tw::base::testing
