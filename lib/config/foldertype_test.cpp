/*
 * Pins the text forms of FolderType and PullOrder. Both write one fixed name per value and read
 * without failing, falling back to a default for text they do not know, so a changed name here
 * would silently change the meaning of stored configurations.
 */
#include "config/foldertype.h"

#include <gtest/gtest.h>

#include "config/pullorder.h"

namespace tw::config {
namespace {

// Values just outside the enum on both sides, 3 and -1, must give a name rather than fail.
TEST(FolderType, TextForms) {
  EXPECT_EQ(MarshalText(FolderType::kSendReceive), "sendreceive");
  EXPECT_EQ(MarshalText(FolderType::kSendOnly), "sendonly");
  EXPECT_EQ(MarshalText(FolderType::kReceiveOnly), "receiveonly");
  EXPECT_EQ(String(static_cast<FolderType>(3)), "unknown");
  EXPECT_EQ(String(static_cast<FolderType>(-1)), "unknown");
}

// Matching is exact, so "SendOnly" falls back to sendreceive. "unknown", which String writes for a
// bad value, reads back as sendreceive as well.
TEST(FolderType, UnmarshalIsLenient) {
  struct Row {
    std::string text;
    FolderType want;
  } rows[] = {
      {"sendreceive", FolderType::kSendReceive},
      {"readwrite", FolderType::kSendReceive},
      {"sendonly", FolderType::kSendOnly},
      {"readonly", FolderType::kSendOnly},
      {"receiveonly", FolderType::kReceiveOnly},
      {"SendOnly", FolderType::kSendReceive},
      {"", FolderType::kSendReceive},
      {"unknown", FolderType::kSendReceive},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(UnmarshalFolderType(r.text), r.want);
  }
}

// Checks both directions from one table, so a name cannot change on one side only.
TEST(PullOrder, TextFormsRoundTrip) {
  const std::pair<PullOrder, std::string> names[] = {
      {PullOrder::kRandom, "random"},
      {PullOrder::kAlphabetic, "alphabetic"},
      {PullOrder::kSmallestFirst, "smallestFirst"},
      {PullOrder::kLargestFirst, "largestFirst"},
      {PullOrder::kOldestFirst, "oldestFirst"},
      {PullOrder::kNewestFirst, "newestFirst"},
  };
  for (const auto& [v, name] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(MarshalText(v), name);
    EXPECT_EQ(UnmarshalPullOrder(name), v);
  }
  // 6 is the first value after kNewestFirst.
  EXPECT_EQ(String(static_cast<PullOrder>(6)), "unknown");
}

TEST(PullOrder, UnknownOrMiscasedNamesReadAsRandom) {
  for (std::string text : {"", "Alphabetic", "newestfirst", "oldest", "unknown"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UnmarshalPullOrder(text), PullOrder::kRandom);
  }
}

}  // namespace
}  // namespace tw::config
