// Test helpers for files. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tw::base::testing {

// The file's bytes; "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Expects got to equal the file name in the component's test data
// (TW_TESTDATA). With TW_WRITE_GOLDEN set, writes got there first.
inline void ExpectGolden(const std::string& name, const std::string& got) {
  const char* data = std::getenv("TW_TESTDATA");
  ASSERT_NE(data, nullptr);
  const std::string path = std::string(data) + "/" + name;
  if (std::getenv("TW_WRITE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(data);
    std::ofstream(path, std::ios::binary) << got;
  }
  ASSERT_TRUE(std::ifstream(path, std::ios::binary)) << path;
  EXPECT_EQ(got, readFile(path));
}

}  // namespace tw::base::testing
