/*
 * Tests the download state through its public calls: first a table of messages with the look-ups
 * and counts expected after them, then the null-pointer forms, repeated indexes and the requests
 * for block bounds. Each test case starts from a new state and sends its updates to folder f1. The
 * bounds come from a fixed function, so the results depend only on the updates given.
 */
#include "model/devicedownloadstate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace tw::model {
namespace {

using protocol::FileDownloadProgressUpdate;
using Counts = std::map<std::string, int>;

// Builds a version with a single counter, under the same short ID each time, so two versions
// differ just in that counter's value.
protocol::Vector ver(uint64_t v) {
  protocol::Vector out;
  out.Counters.push_back({protocol::ShortID{1}, v});
  return out;
}
const protocol::Vector A = ver(1);
const protocol::Vector B = ver(2);

FileDownloadProgressUpdate append(std::string name, const protocol::Vector& v,
                                  std::vector<int32_t> idx) {
  return {protocol::UpdateTypeAppend, std::move(name), v, std::move(idx)};
}
FileDownloadProgressUpdate forget(std::string name, const protocol::Vector& v) {
  return {protocol::UpdateTypeForget, std::move(name), v, {}};
}

// The folder's global records: "a" of 100 blocks, "five" of 5; nothing else.
std::optional<int32_t> globalBlocks(const std::string& name) {
  if (name == "a") return 100;
  if (name == "five") return 5;
  return std::nullopt;
}

// One look-up and its expected answer, asked after all messages of the row were applied.
struct query {
  std::string name;
  protocol::Vector version;
  int32_t index;
  bool want;
};

TEST(DeviceDownloadState, AppliesUpdatesAsAnnounced) {
  struct row {
    std::string what;
    // One inner list per Update call, so a row can put updates into the same message or spread
    // them over several.
    std::vector<std::vector<FileDownloadProgressUpdate>> messages;
    std::vector<query> queries;
    Counts counts;
  };
  // In the row about indexes outside the record, "five" has 5 blocks: of 7, -1, 4 and 5 only 4
  // passes, hence a count of 1.
  const std::vector<row> rows = {
      {"appends at one version add up",
       {{append("a", A, {0, 1})}, {append("a", A, {2})}},
       {{"a", A, 2, true}, {"a", A, 3, false}, {"a", A, 0, true}, {"a", B, 2, false}},
       {{"a", 3}}},
      {"an append at another version replaces the entry",
       {{append("a", A, {0, 1})}, {append("a", B, {5})}},
       {{"a", A, 0, false}, {"a", A, 1, false}, {"a", A, 5, false}, {"a", B, 5, true}},
       {{"a", 1}}},
      {"forget at another version keeps the entry",
       {{append("a", B, {0})}, {forget("a", A)}},
       {{"a", B, 0, true}},
       {{"a", 1}}},
      {"forget at its version removes it",
       {{append("a", B, {0})}, {forget("a", A), forget("a", B)}},
       {{"a", B, 0, false}},
       {}},
      {"forget of an unknown file is ignored", {{forget("zzz", A)}}, {}, {}},
      {"a file without indexes counts 0", {{append("a", A, {})}}, {{"a", A, 0, false}}, {{"a", 0}}},
      {"unknown update types are ignored",
       {{append("a", A, {1}),
         {static_cast<protocol::FileDownloadProgressUpdateType>(7), "a", A, {2}}}},
       {{"a", A, 1, true}, {"a", A, 2, false}},
       {{"a", 1}}},
      {"indexes outside the global record's blocks are dropped",
       {{append("five", A, {7, -1, 4, 5})}},
       {{"five", A, 4, true}, {"five", A, 7, false}, {"five", A, -1, false}, {"five", A, 5, false}},
       {{"five", 1}}},
      {"a replacing append is bounded too",
       {{append("five", A, {0})}, {append("five", B, {9, 3})}},
       {{"five", B, 3, true}, {"five", B, 9, false}},
       {{"five", 1}}},
      {"an append for a name without a global record leaves no entry",
       {{append("ghost", A, {0, 1})}},
       {{"ghost", A, 0, false}},
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto s = newDeviceDownloadState();
    for (const auto& msg : r.messages) s->Update("f1", msg, globalBlocks);
    for (const query& q : r.queries) {
      EXPECT_EQ(s->Has("f1", q.name, q.version, q.index), q.want) << q.name << " " << q.index;
    }
    // Rows that end without entries expect an empty map, not none: the first Update created the
    // state of f1, and it stays when its last file goes.
    EXPECT_EQ(s->GetBlockCounts("f1"), std::optional<Counts>(r.counts));
    // f2 never got an update, so nothing announced for f1 may show up there, and its counts are
    // none.
    EXPECT_FALSE(s->Has("f2", "a", A, 0));
    EXPECT_EQ(s->GetBlockCounts("f2"), std::nullopt);
  }
}

TEST(DeviceDownloadState, AMissingStateIgnoresUpdatesAndAnswersNothing) {
  deviceDownloadState* none = nullptr;
  Update(none, "f1", {append("a", A, {0})}, globalBlocks);
  EXPECT_FALSE(Has(none, "f1", "a", A, 0));
  EXPECT_EQ(GetBlockCounts(none, "f1"), std::nullopt);

  // The same free functions with a real state must forward to it.
  auto s = newDeviceDownloadState();
  Update(s.get(), "f1", {append("a", A, {0})}, globalBlocks);
  EXPECT_TRUE(Has(s.get(), "f1", "a", A, 0));
  EXPECT_EQ(GetBlockCounts(s.get(), "f1"), std::optional<Counts>(Counts{{"a", 1}}));
}

TEST(DeviceDownloadState, RepeatedIndexesKeepOneEntry) {
  auto s = newDeviceDownloadState();
  // One million APPENDs of index 3, a thousand per message.
  const std::vector<FileDownloadProgressUpdate> msg(1000, append("a", A, {3}));
  // A plain list of indexes would grow to a million entries and report that number; the set still
  // reports 1.
  for (int i = 0; i < 1000; i++) s->Update("f1", msg, globalBlocks);
  EXPECT_EQ(s->GetBlockCounts("f1"), std::optional<Counts>(Counts{{"a", 1}}));
  EXPECT_TRUE(s->Has("f1", "a", A, 3));
}

TEST(DeviceDownloadState, TheBoundIsAskedForAppendsOnly) {
  auto s = newDeviceDownloadState();
  std::vector<std::string> asked;
  // The Forget undoes the first Append within the same message, which leaves only "five" in the
  // counts below.
  s->Update("f1", {append("a", A, {0}), forget("a", A), append("five", A, {1})},
            [&](const std::string& name) {
              asked.push_back(name);
              return globalBlocks(name);
            });
  // The Forget between the two Appends asks for nothing, so "a" appears once.
  EXPECT_THAT(asked, ::testing::ElementsAre("a", "five"));
  EXPECT_EQ(s->GetBlockCounts("f1"), std::optional<Counts>(Counts{{"five", 1}}));
}

}  // namespace
}  // namespace tw::model
