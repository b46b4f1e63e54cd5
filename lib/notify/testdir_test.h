// Test helper: a temporary directory (its canonical path) removed with
// everything in it at the end of the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tw::notify {

class TestDir {
 public:
  TestDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "notify-test.XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // Events carry link-free paths, so tests comparing against an unresolved temporary path would
    // never match.
    char* real = ::realpath(tmpl.c_str(), nullptr);
    path_ = real ? real : tmpl;
    ::free(real);
  }
  ~TestDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }

  void mkdir(const std::string& rel) const { EXPECT_EQ(::mkdir(at(rel).c_str(), 0755), 0) << rel; }
  void write(const std::string& rel, const std::string& data = "x") const {
    // Appending makes a second write to the same name a modification without truncation; a missing
    // file is created first.
    int fd = ::open(at(rel).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  void symlink(const std::string& target, const std::string& rel) const {
    EXPECT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
  }

 private:
  std::string path_;
};

}  // namespace tw::notify
