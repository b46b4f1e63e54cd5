/*
 * Drives External::Archive with real commands and judges it by what they leave behind. The fixture
 * writes a small shell script into a directory outside the folder; the script deletes the file it
 * is given and records its arguments or environment, or prints a known amount of text. A test
 * joins the quoted script, its first argument and the placeholders into a command line, archives a
 * file, and then reads the recording or the captured log.
 */
#include "versioner/external.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "base/quote.h"
#include "versioner/testing.h"

namespace tw::versioner {
namespace {

using ::testing::HasSubstr;

// The scripts take the output file, the folder path and the file path
// first, remove the file, and write what they were asked to.
constexpr std::string_view kRecordArgs =
    "#!/bin/sh\nrm -f -- \"$2/$3\"\nprintf '%s\\0' \"$@\" > \"$1\"\n";
constexpr std::string_view kRecordEnv = "#!/bin/sh\nrm -f -- \"$2/$3\"\nenv > \"$1\"\n";
// Here $1 is a number of bytes, not an output file: 10 prints ten times "x". The deletion comes
// first in all three scripts, as Archive fails when the file is still there.
constexpr std::string_view kChatter =
    "#!/bin/sh\nrm -f -- \"$2/$3\"\nhead -c \"$1\" /dev/zero | tr '\\0' x\n";

class ExternalTest : public ::testing::Test {
 protected:
  // A script in a directory of its own (outside the folder); its quoted path.
  std::string script(std::string_view body) {
    std::string path = tools_ / "script.sh";
    // The temporary stream closes at the end of this statement, so the whole body is written
    // before the script runs; a file still open for writing may be refused as a program.
    std::ofstream(path) << body;
    ::chmod(path.c_str(), 0755);
    return "'" + path + "'";
  }
  std::string out() const { return "'" + (tools_ / "out") + "'"; }
  // Splits the recording at NUL bytes, which no argument can hold, so blanks and newlines in names
  // survive. "$@" leaves out the script's own path: element 0 is the output file, 1 the folder and
  // 2 the file.
  std::vector<std::string> recordedArgs() const {
    std::string all = tools_.Read("out");
    std::vector<std::string> args;
    for (size_t start = 0; start < all.size();) {
      // printf ends the last argument with a NUL too, so the loop needs no case for an unfinished
      // tail.
      size_t end = all.find('\0', start);
      args.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

  fs::testutil::TempDir tools_;
  testutil::Folder f_;
};

TEST_F(ExternalTest, AFilePathIsOneArgumentWhateverItHolds) {
  const std::string name = "dir/a b 'c' \"d\" $(touch pwned) `touch pwned2` ; * \\.txt";
  f_.Write(name, "x");
  External v(f_.fs(), script(kRecordArgs) + " " + out() + " %FOLDER_PATH% %FILE_PATH%");
  ASSERT_FALSE(v.Archive(name));
  EXPECT_FALSE(f_.Exists(name));
  auto args = recordedArgs();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1], f_.fs()->URI());
  EXPECT_EQ(args[2], name);
  EXPECT_FALSE(f_.Exists("pwned"));
  EXPECT_FALSE(f_.Exists("dir/pwned"));
  EXPECT_FALSE(tools_.Exists("pwned"));
}

// A peer chooses file names; none may reach the command as an option.
TEST_F(ExternalTest, AFilePathNeverReadsAsAnOption) {
  // A name that starts with "-" gets "./" in front; "dir/-x" starts with "d" and passes unchanged.
  const struct {
    std::string name;
    std::string arg;
  } cases[] = {
      {"-rf", "./-rf"},
      {"--target-directory=x", "./--target-directory=x"},
      {"-", "./-"},
      {"dir/-x", "dir/-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f_.Write(c.name, "x");
    External v(f_.fs(), script(kRecordArgs) + " " + out() + " %FOLDER_PATH% %FILE_PATH%");
    ASSERT_FALSE(v.Archive(c.name));
    // The script deleted the folder path plus "/./-rf", so the prefixed form still names the same
    // file.
    EXPECT_FALSE(f_.Exists(c.name));
    auto args = recordedArgs();
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[2], c.arg);
  }
}

TEST_F(ExternalTest, PlaceholdersAreReplacedOnlyAsWholeWords) {
  f_.Write("a.txt", "x");
  // Quotes are gone before words are compared, so the quoted "%FILE_PATH%" is replaced, while an
  // "x" before or a "/" after a placeholder keeps it as text.
  External v(f_.fs(), script(kRecordArgs) + " " + out() +
                          " %FOLDER_PATH% \"%FILE_PATH%\" %FOLDER_FILESYSTEM% x%FILE_PATH% "
                          "'%FOLDER_PATH%/' %UNKNOWN%");
  ASSERT_FALSE(v.Archive("a.txt"));
  auto args = recordedArgs();
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[2], "a.txt");
  EXPECT_EQ(args[3], "basic");
  EXPECT_EQ(args[4], "x%FILE_PATH%");
  EXPECT_EQ(args[5], "%FOLDER_PATH%/");
  EXPECT_EQ(args[6], "%UNKNOWN%");
}

TEST_F(ExternalTest, TheCommandDoesNotSeeTheGuiCredentials) {
  ::setenv("QMGUIAPIKEY", "secret-key", 1);
  ::setenv("QMGUIAUTH", "user:pass", 1);
  ::setenv("TW_VERSIONER_TEST", "kept", 1);
  f_.Write("a.txt", "x");
  External v(f_.fs(), script(kRecordEnv) + " " + out() + " %FOLDER_PATH% %FILE_PATH%");
  // Kept and checked only after the variables are unset, so that a failed assertion cannot leave
  // them set for later tests.
  auto err = v.Archive("a.txt");
  ::unsetenv("QMGUIAPIKEY");
  ::unsetenv("QMGUIAUTH");
  ::unsetenv("TW_VERSIONER_TEST");
  ASSERT_FALSE(err) << err.Text();
  std::string env = tools_.Read("out");
  EXPECT_THAT(env, HasSubstr("TW_VERSIONER_TEST=kept"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("QMGUIAPIKEY")));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("QMGUIAUTH")));
}

TEST_F(ExternalTest, FailuresLeaveTheFileInPlace) {
  struct Case {
    std::string command;
    std::string want;
  };
  const Case cases[] = {
      {"", "Versioner: command is empty, please enter a valid command"},
      {" \t ", "Versioner: command is empty, please enter a valid command"},
      {"true 'unterminated", "Versioner: command is invalid: unterminated single-quoted string"},
      {"true", "Versioner: file was not removed by external script"},
      {"false", "exit status 1"},
      {"sh -c 'exit 3'", "exit status 3"},
      {"sh -c 'kill -KILL $$'", "signal: killed"},
      {"/nonexistent/versioner-command",
       "exec: \"/nonexistent/versioner-command\": no such file or directory"},
      {"tw-no-such-command-anywhere",
       "exec: \"tw-no-such-command-anywhere\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Written again for each case: with no file there, Archive would succeed without running the
    // command.
    f_.Write("a.txt", "content");
    External v(f_.fs(), c.command);
    auto err = v.Archive("a.txt");
    EXPECT_THAT(err.Text(), HasSubstr(c.want));
    EXPECT_EQ(f_.Read("a.txt"), "content");
  }
  External empty(f_.fs(), "");
  EXPECT_EQ(empty.Archive("a.txt"), ErrCommandEmpty);
  External stays(f_.fs(), "true");
  EXPECT_EQ(stays.Archive("a.txt"), ErrFileNotRemoved);
}

TEST_F(ExternalTest, AMissingFileRunsNothing) {
  // "false" would exit with status 1 if it were run, so success shows that it was not.
  External v(f_.fs(), "false");
  EXPECT_FALSE(v.Archive("missing.txt"));
}

TEST_F(ExternalTest, OutputIsLoggedUpToTheLimit) {
  testutil::LogCapture log;
  // Below, at and above the limit: for 70536 bytes of output, 65536 are expected in the log.
  for (size_t size : {size_t{10}, kMaxCommandOutputBytes, kMaxCommandOutputBytes + 5000}) {
    SCOPED_TRACE(size);
    f_.Write("a.txt", "x");
    External v(f_.fs(),
               script(kChatter) + " " + std::to_string(size) + " %FOLDER_PATH% %FILE_PATH%");
    ASSERT_FALSE(v.Archive("a.txt"));
    std::string want = base::Quote(std::string(std::min(size, kMaxCommandOutputBytes), 'x'));
    EXPECT_NE(log.Find("external command output: " + want), "");
  }
}

}  // namespace
}  // namespace tw::versioner
