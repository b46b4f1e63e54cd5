/*
 * Checks the error handle from the outside: success as the empty handle, chains built by wrapping,
 * identity, system error numbers and the Result alias. Several tests build on one shared fixed
 * value and then look for it again through Is or Cause.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tw::base {
namespace {

const Error ErrSample = NewError("sample failure");

TEST(Error, DefaultIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(Wrap(e, "context"));
}

TEST(Error, WrapReadsOutermostFirst) {
  Error e = Wrap(Wrap(ErrSample, "block 3"), "pulling photos/a.jpg");
  EXPECT_EQ(e.Text(), "pulling photos/a.jpg: block 3: sample failure");
  EXPECT_TRUE(Is(e, ErrSample));
  // Two wraps add two links, so two Cause steps lead back to the wrapped value itself; == compares
  // handles, not texts.
  EXPECT_EQ(e.Cause().Cause(), ErrSample);
}

TEST(Error, FixedValuesCompareByIdentityNotText) {
  // A second NewError call makes a separate identity even with equal text, and wrapping it must
  // not change that.
  Error twin = NewError("sample failure");
  EXPECT_EQ(twin.Text(), ErrSample.Text());
  EXPECT_FALSE(Is(twin, ErrSample));
  EXPECT_FALSE(Is(Wrap(twin, "x"), ErrSample));
  EXPECT_FALSE(Is(Error(), ErrSample));
}

TEST(Error, ErrnoErrorsCarryTheNumberAndLowerCaseText) {
  Error e = SysError("open a/b", ENOENT);
  EXPECT_EQ(e.Text(), "open a/b: no such file or directory");
  EXPECT_EQ(e.Errno(), ENOENT);
  // Errno searches the cause chain, so one more layer of context must not hide the number.
  EXPECT_EQ(Wrap(e, "scan").Errno(), ENOENT);
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOTEMPTY), "directory not empty");
  EXPECT_EQ(ErrSample.Errno(), 0);
}

TEST(Error, WithCauseKeepsGivenTextAndChain) {
  Error e = NewErrorWithCause("custom phrasing", ErrSample);
  EXPECT_EQ(e.Text(), "custom phrasing");
  EXPECT_TRUE(Is(e, ErrSample));
}

TEST(Result, CarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    // 3 % 2 is 1, so half(3) holds the error, while half(4) holds 2.
    if (v % 2) return Fail(ErrSample);
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_TRUE(Is(half(3).error(), ErrSample));
}

TEST(BugDeathTest, AbortsWithBugPrefix) {
  // Bug aborts, so the death test runs it in a child process and matches the pattern against its
  // standard error output.
  EXPECT_DEATH(Bug("lookup of nonexistent folder ID"), "bug: lookup of nonexistent folder ID");
}

}  // namespace
}  // namespace tw::base
