/*
 * Checks DecodeTrackerResponse against hand-written bencode bodies, and the ordering and lookups
 * of folderDeviceSet. Two helpers build pieces of a body, and tables pair each body with a check
 * of the decoded fields or with the expectation that decoding fails. A further test cuts a valid
 * reply at every length.
 */
#include "tracker/struct.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tw::tracker {
namespace {

// Takes the length prefix from the text itself: "bob" becomes "3:bob".
std::string str(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

// Lists opened inside one another, the innermost empty: nested(2) is "llee".
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; i++) s += "l";
  for (int i = 0; i < depth; i++) s += "e";
  return s;
}

TEST(DecodeTrackerResponse, ReadsKnownKeysInAnyCaseAndSkipsTheRest) {
  const std::string id(32, 'A');
  struct Case {
    std::string name;
    std::string body;
    std::function<void(const TrackerResponse&)> check;
  };
  // Length prefixes inside the literals are counted by hand, so a changed key needs a new number:
  // "MIN INTERVAL" has 12 bytes.
  const Case cases[] = {
      {"intervals in any case", "d8:Intervali5e12:MIN INTERVALi60ee",
       [](const auto& r) {
         EXPECT_EQ(r.Interval, 5u);
         EXPECT_EQ(r.MinInterval, 60u);
       }},
      {"fields without own key by name", "d8:COMPLETEi3e10:incompletei4e6:Peers6" + str("x") + "e",
       [](const auto& r) {
         EXPECT_EQ(r.Complete, 3u);
         EXPECT_EQ(r.Incomplete, 4u);
         EXPECT_EQ(r.Peers6, "x");
       }},
      {"texts",
       "d14:failure reason" + str("no") + "15:warning message" + str("w") + "10:tracker id" +
           str("t") + "e",
       [](const auto& r) {
         EXPECT_EQ(r.FailureReason, "no");
         EXPECT_EQ(r.WarningMessage, "w");
         EXPECT_EQ(r.TrackerId, "t");
       }},
      {"unknown keys and nested values skipped",
       "d5:extrad1:ali1ei2ee1:bd1:ci3eee4:morei-7e8:intervali9ee",
       [](const auto& r) { EXPECT_EQ(r.Interval, 9u); }},
      {"peers",
       "d5:peersld7:peer id" + str(id) + "11:Device Name" + str("bob") + "2:ip" + str("1.2.3.4") +
           "4:porti22000e3:zzzi1eedeee",
       [&](const auto& r) {
         // The unknown "zzz" in the first peer is skipped, and the "de" after it is a second peer
         // with nothing set. ASSERT keeps the lines below from indexing a shorter vector.
         ASSERT_EQ(r.Peers.size(), 2u);
         EXPECT_EQ(r.Peers[0].DeviceID, id);
         EXPECT_EQ(r.Peers[0].DeviceName, "bob");
         EXPECT_EQ(r.Peers[0].IP, "1.2.3.4");
         EXPECT_EQ(r.Peers[0].Port, 22000);
         EXPECT_EQ(r.Peers[1].DeviceID, "");
       }},
      {"shield set by a non-zero integer", "d6:shieldi2ee",
       [](const auto& r) { EXPECT_TRUE(r.Shield); }},
      {"shield zero", "d6:shieldi0ee", [](const auto& r) { EXPECT_FALSE(r.Shield); }},
      {"empty dictionary", "de", [](const auto& r) { EXPECT_TRUE(r.Peers.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeTrackerResponse(c.body);
    // Has to be an ASSERT, because *r needs a decoded value; a failure here also ends the cases
    // after it.
    ASSERT_TRUE(r) << r.error().Text();
    c.check(*r);
  }
}

TEST(DecodeTrackerResponse, MalformedRepliesAreUndecodable) {
  // Neighbouring cases reach different checks. "truncated integer" lacks the integer's own "e",
  // "truncated dictionary" only the closing one. The length 999999999 parses but exceeds the bytes
  // left, while the longer one does not fit 64 bits at all.
  const std::pair<std::string, std::string> cases[] = {
      {"not a dictionary", "li1ee"},
      {"empty body", ""},
      {"known key of another kind", "d8:interval3:abce"},
      {"text where a list belongs", "d5:peers3:abce"},
      {"shield as text", "d6:shield3:yese"},
      {"negative interval", "d8:intervali-1ee"},
      {"port beyond 16 bits", "d5:peersld4:porti70000eeee"},
      {"truncated integer", "d8:intervali5"},
      {"truncated dictionary", "d8:intervali5e"},
      {"truncated string", "d3:ab"},
      {"length beyond the body", "d5:extra999999999:xe"},
      {"length beyond 64 bits", "d5:extra99999999999999999999999:xe"},
      {"integer beyond 64 bits", "d8:intervali99999999999999999999ee"},
      {"empty integer", "d8:intervalie"},
      {"nesting too deep", "d5:extra" + nested(kMaxBencodeDepth + 1) + "e"},
      {"missing key", "di1ei2ee"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DecodeTrackerResponse(body));
  }
  // Nesting just inside the limit is fine.
  EXPECT_TRUE(DecodeTrackerResponse("d5:extra" + nested(kMaxBencodeDepth - 2) + "e"));
}

TEST(DecodeTrackerResponse, EveryTruncationOfAReplyFails) {
  // The last byte closes the outer dictionary, so each shorter prefix leaves at least that one
  // open. The whole body must decode first, or the failures below would prove nothing about the
  // cut.
  const std::string body = "d8:intervali30e5:peersld7:peer id" + str(std::string(32, 'B')) + "eee";
  ASSERT_TRUE(DecodeTrackerResponse(body));
  for (size_t n = 0; n < body.size(); n++) {
    EXPECT_FALSE(DecodeTrackerResponse(body.substr(0, n))) << n;
  }
}

TEST(FolderDeviceSet, SortsByBytesAndIgnoresUnknownFolders) {
  std::array<uint8_t, 32> a{}, b{};
  // The larger ID is added first, so a result in insertion order would fail the comparison.
  a[0] = 2;
  b[0] = 1;
  folderDeviceSet s;
  s.Remove("f", protocol::DeviceID(a));  // no set: nothing happens
  // Guards against Remove creating a set as a side effect.
  EXPECT_FALSE(s.Has("f"));
  s.Add("f", protocol::DeviceID(a));
  s.Add("f", protocol::DeviceID(b));
  EXPECT_EQ(s.sortedDevices("f"),
            (std::vector<protocol::DeviceID>{protocol::DeviceID(b), protocol::DeviceID(a)}));
  EXPECT_TRUE(s.sortedDevices("g").empty());
  s.Drop("f");
  EXPECT_FALSE(s.Has("f"));
}

}  // namespace
}  // namespace tw::tracker
