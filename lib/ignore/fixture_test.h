// Test fixture of the ignore component: a folder in a fresh temporary
// directory, a matcher over it, and verbs to write, parse and load ignore
// files. Included by the component's tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "fs/filesystem.h"
#include "fs/testing.h"
#include "ignore/ignore.h"

namespace tw::ignore {

// A reader over a text held in memory.
class StringReader final : public base::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= s_.size()) return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

inline constexpr std::string_view kIgnoreFile = ".tarnwick/ignoreList";

class IgnoreTest : public ::testing::Test {
 protected:
  IgnoreTest()
      : root_(dir_ / "Sync"),
        fs_(fs::NewFilesystem(fs::FilesystemTypeBasic, root_)),
        m_(New(fs_, {}, clock_)) {
    dir_.Write("Sync/.keep", "");
  }

  // Writes a file below the folder root.
  void write(std::string_view rel, std::string_view content) {
    dir_.Write("Sync/" + std::string(rel), content);
  }
  // Sets a folder file's modification time to a fixed second.
  void setModTime(std::string_view rel, int64_t unixSeconds) {
    base::Time t = base::Time::Unix(unixSeconds, 0);
    ASSERT_FALSE(fs_->Chtimes(rel, t, t)) << rel;
  }
  base::Error parse(std::string text, std::string_view file = kIgnoreFile) {
    StringReader r(std::move(text));
    return m_->Parse(r, file);
  }
  // Parses the text and fails the test on an error.
  void mustParse(std::string text) {
    auto err = parse(std::move(text));
    ASSERT_FALSE(err) << err.Text();
  }
  // The canonical patterns that the lines give.
  std::vector<std::string> patternsOf(std::string text) {
    auto err = parse(std::move(text));
    EXPECT_FALSE(err) << err.Text();
    return m_->Patterns();
  }

  fs::testutil::TempDir dir_;
  std::string root_;
  std::shared_ptr<fs::Filesystem> fs_;
  base::FakeClock clock_;
  std::shared_ptr<Matcher> m_;
};

}  // namespace tw::ignore
