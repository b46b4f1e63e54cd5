/*
 * Checks the messages as text, written as kind, file, version and block list, through a folder's
 * life: told, unchanged, forgotten and told again. The pulls are fakes and take their times from a
 * fake clock.
 */
#include "model/sentdownloadstate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "model/progress_testing.h"

namespace tw::model {
namespace {

using namespace progresstest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<std::string> lines(const DownloadUpdates& us) {
  std::vector<std::string> out;
  for (const auto& u : us) out.push_back(describe(u));
  return out;
}

TEST(SentDownloadState, CleanupForgetsEveryFileOfTheFolderAndDropsIt) {
  base::FakeClock clock;
  fakePullerState a("f1", fileOfBlocks("a", 3, 4), clock.Now());
  fakePullerState b("f1", fileOfBlocks("b", 3, 7), clock.Now());
  fakePullerState c("f2", fileOfBlocks("c", 3), clock.Now());
  for (auto* p : {&a, &b, &c}) p->AddAvailable({0}, clock.Now());

  sentDownloadState st;
  // APPENDs follow the order of the pullers passed in, whereas the FORGETs below follow the map's
  // name order; here both give a before b.
  EXPECT_THAT(lines(st.update("f1", {&a, &b})), ElementsAre("APPEND a v4 [0]", "APPEND b v7 [0]"));
  EXPECT_THAT(lines(st.update("f2", {&c})), ElementsAre("APPEND c v1 [0]"));
  EXPECT_THAT(st.folders(), UnorderedElementsAre("f1", "f2"));

  EXPECT_THAT(lines(st.cleanup("f1")), ElementsAre("FORGET a v4", "FORGET b v7"));
  EXPECT_THAT(st.folders(), ElementsAre("f2"));
  EXPECT_THAT(st.cleanup("f1"), IsEmpty());
  EXPECT_THAT(st.cleanup("nope"), IsEmpty());
  // Forgotten means told again from the start.
  EXPECT_THAT(lines(st.update("f1", {&a})), ElementsAre("APPEND a v4 [0]"));
}

TEST(SentDownloadState, AnEmptyFolderUpdateForgetsWhatWasTold) {
  base::FakeClock clock;
  fakePullerState a("f1", fileOfBlocks("a", 3, 2), clock.Now());
  // Out of index order: the message keeps the order in which blocks were added and is not sorted.
  a.AddAvailable({1, 0}, clock.Now());
  sentFolderDownloadState st;
  EXPECT_THAT(lines(st.update({&a})), ElementsAre("APPEND a v2 [1 0]"));
  EXPECT_THAT(lines(st.update({&a})), IsEmpty());
  // No pull is left to mark the file as seen, so the closing sweep forgets it and leaves destroy
  // nothing to report.
  EXPECT_THAT(lines(st.update({})), ElementsAre("FORGET a v2"));
  EXPECT_THAT(st.files(), IsEmpty());
  EXPECT_THAT(st.destroy(), IsEmpty());
}

}  // namespace
}  // namespace tw::model
