/*
 * Tests the MessagePack, XML and JSON forms through the public readers and writers, using
 * in-memory streams. One sample document, already cleaned, is written, read back and compared;
 * further tests pin the exact bytes or text, the defaults and migrations applied on reading, and
 * the error for each kind of bad input. The MessagePack tests also unpack the output with the
 * msgpack library, so that the layout is not judged by the project's own decoder alone.
 */
#include "config/storedforms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <msgpack.hpp>

#include "config/internal.h"
#include "config/storedforms_internal.h"
#include "config/testutil_test.h"

namespace tw::config {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::string_literals;

// Hands out the string in pieces and reports the end in a separate call, never together with data.
// An empty string gives the end at once.
class stringReader final : public base::Reader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == s_.size()) return base::Fail(base::ErrEOF);
    // Small reads, so readers must collect the whole source.
    size_t n = std::min({buf.size(), s_.size() - pos_, size_t{7}});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Collects what is written. Setting fail makes each later write return that error and store
// nothing, while the call is still counted.
class stringWriter final : public base::Writer {
 public:
  base::Error Write(std::span<const uint8_t> buf) override {
    writes++;
    if (fail) return fail;
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {};
  }
  std::string out;
  int writes = 0;
  base::Error fail;
};

std::string msgpackOf(const Configuration& c) {
  stringWriter w;
  EXPECT_FALSE(WriteMsgPack(c, w));
  // A single call proves that the document was encoded as a whole before any of it was written.
  EXPECT_EQ(w.writes, 1);
  return w.out;
}

std::string xmlOf(const Configuration& c) {
  stringWriter w;
  EXPECT_FALSE(WriteXML(c, w));
  return w.out;
}

base::Result<Configuration> readMsgPack(std::string s) {
  stringReader r(std::move(s));
  return ReadMsgPack(r, kMe);
}
base::Result<Configuration> readXML(std::string s) {
  stringReader r(std::move(s));
  return ReadXML(r, kMe);
}
base::Result<Configuration> readJSON(std::string s) {
  stringReader r(std::move(s));
  return ReadJSON(r, kMe);
}

// A prepared document that uses every kind of value the forms carry.
Configuration sample() {
  // New has to return a present device list, because the sample appends to it below without a
  // check.
  Configuration c = New(kMe);
  FolderConfiguration f =
      NewFolderConfiguration(kMe, "photos", "Photos \"2024\"", fs::FilesystemTypeBasic, "/p");
  f.Type = FolderType::kReceiveOnly;
  f.Order = PullOrder::kNewestFirst;
  // 3600 needs two bytes in MessagePack, 70000 below needs four and -200 needs a signed two-byte
  // integer. The layout test looks for each of these encodings, so changing the values here breaks
  // it.
  f.RescanIntervalS = 3600;
  f.MinDiskFree = {0.1, "%"};
  // The path holds all three characters that matter to XML text, so a round trip fails if escaping
  // and unescaping disagree.
  f.Versioning = {"staggered", std::map<std::string, std::string>{{"maxAge", "86400"},
                                                                  {"versionsPath", "/v <&>"}}};
  f.Devices->push_back({idOf(0x20), idOf(0x30)});
  f.PullerMaxPendingKiB = 70000;
  f.WeakHashThresholdPct = -200;
  // This folder has no path, which covers the case of a folder without a filesystem object.
  FolderConfiguration s = NewFolderConfiguration(kMe, v3ReadWriteSecret(), "", {}, "");
  // The order is not the final one: the cleaning at the end puts the secret folder before
  // "photos".
  c.Folders = std::vector{f, s};
  DeviceConfiguration d = device(idOf(0x20), "laptop");
  d.Addresses = Strings{"tcp://10.0.0.1:22330", "dynamic"};
  d.Compression = protocol::CompressAlways;
  d.IntroducedBy = idOf(0x30);
  d.AllowedNetworks = Strings{"10.0.0.0/8"};
  d.MaxSendKbps = 1 << 20;
  c.Devices->push_back(d);
  // The line feed in the name has to survive the quoting of every form.
  c.Devices->push_back(device(idOf(0x30), "phone\n"));
  c.GUI.User = "admin";
  c.GUI.Password = "$2a$10$abcdefghijklmnopqrstuv";
  c.Options.ListenAddresses = Strings{"tcp://0.0.0.0:22330", "default"};
  c.Options.UnackedNotificationIDs = Strings{"n1"};
  c.Options.MinHomeDiskFree = {2.5e-5, "G"};
  c.Options.URUniqueID = "";
  // Differs from the 128 a reader fills in when the option is absent, so a lost value would show.
  c.Options.ConnectionLimit = 7;
  c.IgnoredDevices = std::vector{idOf(0x40)};
  c.IgnoredFolders = Strings{"ignored"};
  // The readers clean what they decode. Cleaning the sample first lets the round trips compare
  // equal; otherwise the folder order alone would differ.
  EXPECT_FALSE(clean(c));
  return c;
}

// The plain folder of the sample; the secret one sorts first.
FolderConfiguration& photos(Configuration& c) { return (*c.Folders)[1]; }

TEST(StoredForms, MessagePackRoundTrip) {
  const Configuration c = sample();
  auto back = readMsgPack(msgpackOf(c));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(withoutFilesystems(*back), withoutFilesystems(c));
  // Filesystem objects are not stored but made anew on reading: none for the secret folder with
  // its empty path, and one rooted at "/p/" for the other.
  EXPECT_EQ((*back->Folders)[0].cachedFilesystem, nullptr);
  EXPECT_EQ(photos(*back).cachedFilesystem->URI(), "/p/");
}

TEST(StoredForms, XMLRoundTrip) {
  Configuration c = sample();
  // Set after the cleaning and different from the default, so the comparison shows that this form
  // stores the field. The MessagePack round trip leaves it alone because that form drops it.
  photos(c).MarkerName = "custom";
  auto back = readXML(xmlOf(c));
  ASSERT_TRUE(back) << back.error().Text();
  // The reader records the name of the root element, so the expected document needs it too.
  c.XMLName = {"", "configuration"};
  EXPECT_EQ(withoutFilesystems(*back), withoutFilesystems(c));
  // And written again, byte for byte the same.
  EXPECT_EQ(xmlOf(*back), xmlOf(c));
}

TEST(StoredForms, JSONRoundTrip) {
  Configuration c = sample();
  photos(c).MarkerName = "custom";
  auto back = readJSON(MarshalJSON(c));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(withoutFilesystems(*back), withoutFilesystems(c));
}

TEST(StoredForms, MarkerNameIsNotInTheMessagePackForm) {
  Configuration c = sample();
  photos(c).MarkerName = "custom";
  auto back = readMsgPack(msgpackOf(c));
  ASSERT_TRUE(back);
  // The custom name was not written, so the reader leaves the default in place.
  EXPECT_EQ(photos(*back).MarkerName, ".tarnwick");
}

TEST(MessagePack, NewDocumentBytes) {
  const std::string b = msgpackOf(New(kMe));
  ASSERT_GE(b.size(), 4u);
  // 0x88 opens a map of eight entries, 0xA1 0x31 is the one-letter text "1", and 0x1C is the
  // version, 28.
  EXPECT_EQ(b.substr(0, 4), "\x88\xA1\x31\x1C"s);
}

// Reads bytes with the library as an independent check of the layout.
msgpack::object_handle unpack(const std::string& b) { return msgpack::unpack(b.data(), b.size()); }

// Keeps the keys in stored order, so comparing the result checks the order as well as the set. A
// key that is not a text makes the library throw, which fails the test.
Strings mapKeys(const msgpack::object& o) {
  Strings keys;
  for (uint32_t i = 0; i < o.via.map.size; i++)
    keys.push_back(o.via.map.ptr[i].key.as<std::string>());
  return keys;
}

// The result refers into the library's object tree, so it is valid just as long as the handle that
// owns the tree.
const msgpack::object& member(const msgpack::object& o, std::string_view key) {
  for (uint32_t i = 0; i < o.via.map.size; i++) {
    if (o.via.map.ptr[i].key.as<std::string>() == key) return o.via.map.ptr[i].val;
  }
  // A missing key ends the test with an exception, as there is no object to return a reference to.
  throw std::out_of_range(std::string(key));
}

TEST(MessagePack, LayoutFollowsTheFieldTables) {
  const Configuration c = sample();
  const std::string b = msgpackOf(c);
  // The handle owns the memory behind root and everything reached from it, so it has to stay alive
  // until the last check.
  auto oh = unpack(b);
  const msgpack::object& root = oh.get();
  EXPECT_EQ(mapKeys(root), (Strings{"1", "2", "3", "4", "5", "6", "7", "8"}));
  const msgpack::object& f = member(root, "2").via.array.ptr[0];
  // The order is that of the field table, not of the numbers: "27" and "28" stand between "7" and
  // "8". The keys 13 and 18 do not occur.
  EXPECT_EQ(mapKeys(f), (Strings{"1",  "2",  "3",  "4",  "5",  "6",  "7",  "27", "28", "8",
                                 "9",  "10", "11", "12", "29", "14", "15", "16", "17", "19",
                                 "20", "21", "22", "23", "24", "30", "25", "26"}));
  // Not every record uses numbers as keys; the nested ones here use field names.
  EXPECT_EQ(mapKeys(member(f, "10")), (Strings{"Value", "Unit"}));
  EXPECT_EQ(mapKeys(member(f, "11")), (Strings{"Type", "Params"}));
  EXPECT_EQ(mapKeys(member(root, "8")), (Strings{"Space", "Local"}));
  EXPECT_EQ(mapKeys(member(root, "4")).size(), 11u);
  // More than 15 entries do not fit the one-byte map header, which is why the options and folder
  // maps start with 0xDE and a two-byte count below.
  EXPECT_EQ(mapKeys(member(root, "5")).size(), 41u);
  EXPECT_EQ(mapKeys(member(root, "3").via.array.ptr[0]).size(), 13u);
  EXPECT_EQ(mapKeys(member(f, "6").via.array.ptr[0]), (Strings{"1", "2"}));

  // The exact forms of a few values.
  auto has = [&](std::string_view bytes) { return b.find(bytes) != std::string::npos; };
  // The s suffix matters where a pattern contains a zero byte: without it the text would end there
  // and the search would be for 0xDE alone.
  EXPECT_TRUE(has("\xDE\x00\x1C\xA1\x31\xA6photos"s));    // folder map, ID
  EXPECT_TRUE(has("\xDE\x00\x29"s));                      // options map
  // Integers take the smallest encoding that holds them. 0xCD announces two bytes, and 0x0E10 is
  // 3600; -1 below fits in the single byte 0xFF.
  EXPECT_TRUE(has("\xA1\x37\xCD\x0E\x10"s));              // RescanIntervalS 3600
  EXPECT_TRUE(has("\xA2\x32\x39\xCE\x00\x01\x11\x70"s));  // 70000
  EXPECT_TRUE(has("\xA2\x32\x34\xD1\xFF\x38"s));          // -200
  EXPECT_TRUE(has("\xA2\x32\x30\xFF"s));                  // MaxConflicts -1
  EXPECT_TRUE(has("\xA1\x35\x02"s));                      // receiveonly
  // 0xC4 0x20 announces 32 raw bytes, and the last 0x20 is already the first byte of the ID
  // itself.
  EXPECT_TRUE(has("\xA1\x31\xC4\x20\x20"s));              // device ID as bin
  EXPECT_TRUE(has("\xA5Value\xCB"s));                     // float64
  EXPECT_TRUE(has("\xA2\x32\x32\xC2"s));                  // false
}

TEST(MessagePack, AbsentListsAndMapsAreNil) {
  // Built without New and never cleaned, so its lists are really absent. Writing does not prepare
  // the document, and absence therefore reaches the output as nil instead of an empty array.
  Configuration c;
  c.Folders = std::vector{folder("f")};
  const std::string b = msgpackOf(c);
  auto oh = unpack(b);
  const msgpack::object& root = oh.get();
  EXPECT_TRUE(member(root, "3").is_nil());
  EXPECT_TRUE(member(root, "6").is_nil());
  const msgpack::object& f = member(root, "2").via.array.ptr[0];
  EXPECT_TRUE(member(f, "6").is_nil());
  EXPECT_TRUE(member(member(f, "11"), "Params").is_nil());
}

TEST(MessagePack, ReaderAppliesDefaultsMigratesAndPrepares) {
  auto c = readMsgPack("\x81\xA1\x31\x1B"s);  // {"1": 27}
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Version, 28);
  EXPECT_EQ(c->OriginalVersion, 27);
  // The ID is not in the input; it comes from the reader's argument.
  EXPECT_EQ(c->MyID, kMe);
  EXPECT_EQ(c->Options.LocalAnnPort, 22027);
  EXPECT_EQ(c->Options.ConnectionLimit, 128);  // a file written before the option
  EXPECT_EQ(c->GUI.Theme, "default");
  EXPECT_EQ(c->Options.ListenAddresses, Strings{"default"});
  EXPECT_EQ(c->Options.UnackedNotificationIDs, Strings{"fsWatcherNotification"});
  // The input has no devices at all, so this one was added while preparing.
  ASSERT_EQ(c->Devices->size(), 1u);
  EXPECT_EQ((*c->Devices)[0].DeviceID, kMe);
}

// Re-encodes the library's object tree with one change applied to each
// folder map.
std::string rewriteFolders(const std::string& b,
                           const std::function<void(msgpack::packer<msgpack::sbuffer>&,
                                                    const msgpack::object&)>& packFolder) {
  auto oh = unpack(b);
  const msgpack::object& root = oh.get();
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  // The header promises as many pairs as before, so the loop must pack exactly one key and one
  // value for each.
  pk.pack_map(root.via.map.size);
  for (uint32_t i = 0; i < root.via.map.size; i++) {
    const auto& kv = root.via.map.ptr[i];
    pk.pack(kv.key);
    // "2" is the folder list; other values are copied unchanged.
    if (kv.key.as<std::string>() != "2") {
      pk.pack(kv.val);
      continue;
    }
    pk.pack_array(kv.val.via.array.size);
    // packFolder must pack exactly one complete value per call. More or fewer would shift
    // everything after it in the stream.
    for (uint32_t j = 0; j < kv.val.via.array.size; j++) packFolder(pk, kv.val.via.array.ptr[j]);
  }
  return std::string(buf.data(), buf.size());
}

TEST(MessagePack, RecordsReadFromMapsOrArraysAndUnknownKeysAreSkipped) {
  const Configuration c = sample();
  const std::string b = msgpackOf(c);
  std::string asArrays = rewriteFolders(b, [](auto& pk, const msgpack::object& f) {
    // Without keys, position alone tells the fields apart, so the values have to keep the order of
    // the field table. The count covers the two surplus elements, which the reader must pass over
    // to reach the next folder.
    pk.pack_array(f.via.map.size + 2);
    for (uint32_t i = 0; i < f.via.map.size; i++) pk.pack(f.via.map.ptr[i].val);
    pk.pack("surplus");
    pk.pack(42);
  });
  std::string withExtraKey = rewriteFolders(b, [](auto& pk, const msgpack::object& f) {
    pk.pack_map(f.via.map.size + 1);
    // The unknown key comes first and its value is a map inside an array. Skipping has to consume
    // all of it, or the known keys that follow would be misread.
    pk.pack("99");
    pk.pack_array(1);
    pk.pack_map(1);
    pk.pack("x");
    pk.pack_nil();
    for (uint32_t i = 0; i < f.via.map.size; i++) {
      pk.pack(f.via.map.ptr[i].key);
      pk.pack(f.via.map.ptr[i].val);
    }
  });
  for (const auto& bytes : {asArrays, withExtraKey}) {
    auto back = readMsgPack(bytes);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(withoutFilesystems(*back), withoutFilesystems(c));
  }
  // A short array fills the first fields only.
  int n = 0;
  std::string shortArray = rewriteFolders(b, [&](auto& pk, const msgpack::object&) {
    pk.pack_array(2);
    // The counter makes the IDs "short0" and "short1", because a document with a repeated folder
    // ID is refused.
    pk.pack("short" + std::to_string(n++));
    pk.pack("Label");
  });
  auto back = readMsgPack(shortArray);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ((*back->Folders)[0].Label, "Label");
  EXPECT_EQ((*back->Folders)[0].Path, "");
}

// A document whose GUI section (key "4") is the given value.
std::string withGUI(std::string_view value) {
  // A root map of two entries: version 28 under "1", so no migration runs, and the GUI under "4".
  // The argument must be exactly one encoded value.
  return "\x82\xA1\x31\x1C\xA1\x34"s + std::string(value);
}

TEST(MessagePack, LenientValues) {
  // {"1": nil (enabled: not a bool), ...}
  auto nilGUI = readMsgPack(withGUI("\xC0"));
  ASSERT_TRUE(nilGUI) << nilGUI.error().Text();
  // A nil record differs from an absent one: absent keeps the defaults, nil wipes them.
  EXPECT_FALSE(nilGUI->GUI.Enabled);  // reset to zero, defaults included
  EXPECT_EQ(nilGUI->GUI.Theme, "");
  EXPECT_EQ(nilGUI->GUI.APIKey.size(), 32u);  // made by cleaning

  // Address as bin, user as nil, theme as str 8.
  auto lenient = readMsgPack(withGUI("\x83\xA1\x32\xC4\x03h:1\xA1\x33\xC0\xA1\x38\xD9\x02xy"s));
  ASSERT_TRUE(lenient) << lenient.error().Text();
  EXPECT_EQ(lenient->GUI.RawAddress, "h:1");
  EXPECT_EQ(lenient->GUI.User, "");
  EXPECT_EQ(lenient->GUI.Theme, "xy");
  EXPECT_TRUE(lenient->GUI.Enabled);  // not mentioned: default

  // Integers: nil as 0, any width; floats from integers.
  std::string opts = "\x83\xA1\x31\x1C\xA1\x35\x83"s + "\xA1\x35\xC0"s +  // LocalAnnPort nil
                     "\xA1\x37\xD3\x00\x00\x00\x00\x00\x00\x00\x05"s +    // int64 5
                     "\xA2\x33\x30\x82\xA5Value\x07\xA4Unit\xA1%"s +
                     "\xA1\x38\x90"s;  // "8": the XML name as an empty array
  auto ints = readMsgPack(opts);
  ASSERT_TRUE(ints) << ints.error().Text();
  // The default is 22027, so a nil that is present replaces it with zero and does not count as a
  // missing key.
  EXPECT_EQ(ints->Options.LocalAnnPort, 0);
  EXPECT_EQ(ints->Options.MaxSendKbps, 5);
  // The value was stored as the integer 7, yet the field is a double.
  EXPECT_EQ(ints->Options.MinHomeDiskFree, (Size{7, "%"}));

  // Bytes after the root value are ignored.
  auto trailing = readMsgPack("\x81\xA1\x31\x1C\xFF\xFF"s);
  ASSERT_TRUE(trailing);
}

TEST(MessagePack, DeviceIDLengths) {
  auto ignored = [](std::string_view idBytes) {
    // 0xA1 0x36 is the key "6", the ignored devices, and 0x91 opens a list of one element, the
    // given ID.
    return "\x82\xA1\x31\x1C\xA1\x36\x91"s + std::string(idBytes);
  };
  auto short3 = readMsgPack(ignored("\xC4\x03\x01\x02\x03"s));
  ASSERT_TRUE(short3) << short3.error().Text();
  std::array<uint8_t, 32> want{};
  // A short ID fills the front of the 32 bytes and the rest stays zero.
  want[0] = 1, want[1] = 2, want[2] = 3;
  EXPECT_EQ(short3->IgnoredDevices, std::vector{protocol::DeviceID(want)});

  // 0x21 is 33, one byte more than an ID can hold.
  auto long33 = readMsgPack(ignored("\xC4\x21"s + std::string(33, 'x')));
  ASSERT_FALSE(long33);
  EXPECT_THAT(long33.error().Text(), HasSubstr("expected at most 32 bytes, got 33"));
}

TEST(MessagePack, EmptyDeviceIDIsTheZeroID) {
  // [-1, [], [[""]]]: a device whose ID is an empty text, which MessagePack
  // hands over without any bytes.
  auto c = decodeMsgPack("\x93\xff\x90\x91\x91\xa0"s);
  // Just the decoding step is run here, so the ID is seen as decoded, before preparing could
  // change the device list.
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(c->Devices);
  ASSERT_EQ(c->Devices->size(), 1u);
  EXPECT_EQ((*c->Devices)[0].DeviceID, protocol::DeviceID());
}

TEST(MessagePack, RefusesWhatDoesNotFit) {
  // Input that ends early, and only that, wraps ErrUnexpectedEOF, so start-up
  // can tell an empty or cut-off file from other damage.
  struct Row {
    std::string name;
    // In the row with a text cut short, the literal is split before "ab" because a and b are hex
    // digits and would be taken into the \xA5 escape. The two range rows hold 2147483648, one
    // above the largest 32-bit integer, and the smallest 64-bit one.
    std::string bytes;
    std::string want;
    // Rows that leave this out also claim something: their error must not look like an early end.
    // The huge headers count as early ends, since they announce 4294967295 elements or bytes that
    // never come.
    bool endsEarly = false;
  } rows[] = {
      {"empty", "", "decoding configuration: unexpected EOF", true},
      {"root map cut after its header", "\x81"s, "decoding configuration: unexpected EOF", true},
      {"text cut short",
       "\x81\xA1\x31\xA5"
       "ab"s,
       "decoding configuration: unexpected EOF", true},
      {"root nil", "\xC0", "expected a map, got nil"},
      {"root text", "\xA1x", "expected a map, got str"},
      {"bool as integer", withGUI("\x81\xA1\x31\x01"s), "GUIConfiguration.Enabled"},
      {"bool as nil", withGUI("\x81\xA1\x31\xC0"s), "expected a bool, got nil"},
      {"int as text", "\x81\xA1\x31\xA2\x32\x38"s, "expected an integer, got str"},
      {"int out of range", "\x81\xA1\x31\xCE\x80\x00\x00\x00"s, "out of range"},
      {"negative out of range", "\x81\xA1\x31\xD3\x80\x00\x00\x00\x00\x00\x00\x00"s,
       "out of range"},
      {"list as map", "\x81\xA1\x37\x80"s, "expected an array, got map"},
      {"key not a text", "\x81\x01\x01"s, "expected a text, got integer"},
      {"huge array header", "\x81\xA1\x37\xDD\xFF\xFF\xFF\xFF"s,
       "decoding configuration: unexpected EOF", true},
      {"huge string header", "\x81\xA1\x31\xDB\xFF\xFF\xFF\xFF"s,
       "decoding configuration: unexpected EOF", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = readMsgPack(r.bytes);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Text(), HasSubstr(r.want));
    // Checked for both outcomes, so damage of another kind cannot pass for a cut-off file.
    EXPECT_EQ(base::Is(c.error(), base::ErrUnexpectedEOF), r.endsEarly);
  }
}

TEST(MessagePack, NestingIsBounded) {
  // The root map holding an unknown key whose value nests `arrays` arrays:
  // 1 + arrays containers deep.
  auto nested = [](int arrays) {
    // Each 0x91 is an array of one element, so every further byte goes one level deeper until the
    // nil at the centre. The input is complete and well formed at any depth.
    return "\x81\xA2\x39\x39"s + std::string(static_cast<size_t>(arrays), '\x91') + "\xC0";
  };
  // 15 arrays and the root map make 16 levels, the deepest that is accepted; one more array is
  // refused.
  EXPECT_TRUE(readMsgPack(nested(15)));
  auto deep = readMsgPack(nested(16));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error().Text(), HasSubstr("decoding configuration"));
  // Nothing is missing from the input, so too much depth must be told apart from a cut-off file.
  EXPECT_FALSE(base::Is(deep.error(), base::ErrUnexpectedEOF));
}

TEST(MessagePack, EveryTruncationFails) {
  const std::string b = msgpackOf(sample());
  // Runs from the empty text to one byte short of the whole. The root map states its count up
  // front, so no shorter piece can be a complete value.
  for (size_t n = 0; n < b.size(); n++) {
    auto c = readMsgPack(b.substr(0, n));
    ASSERT_FALSE(c) << n;
    EXPECT_TRUE(base::Is(c.error(), base::ErrUnexpectedEOF)) << n << ": " << c.error().Text();
  }
}

TEST(MessagePack, WriteErrorIsReturned) {
  stringWriter w;
  w.fail = base::NewError("disk full");
  // The writer's own error comes back unchanged, without added context.
  EXPECT_EQ(WriteMsgPack(sample(), w), w.fail);
  EXPECT_EQ(WriteXML(sample(), w), w.fail);
}

TEST(XML, Layout) {
  Configuration c = sample();
  const std::string x = xmlOf(c);
  // The secret folder was sorted to the front, so its ID follows the root element directly.
  EXPECT_THAT(x, StartsWith("<configuration version=\"28\">\n    <folder id=\"A3"));
  EXPECT_THAT(x, HasSubstr("\n    <folder id=\"photos\" label=\"Photos &quot;2024&quot;\" "
                           "path=\"/p\" type=\"receiveonly\" rescanIntervalS=\"3600\" "
                           "fsWatcherEnabled=\"true\" fsWatcherDelayS=\"10\" "
                           "ignorePerms=\"false\" autoNormalize=\"true\" "
                           "readOnlySecret=\"\" readWriteSecret=\"\">\n"));
  EXPECT_THAT(x, Not(HasSubstr("<?xml")));
  ASSERT_GE(x.size(), 2u);
  // The closing tag has 16 characters, and the line feed makes 17.
  EXPECT_EQ(x.substr(x.size() - 17), "</configuration>\n");
  EXPECT_FALSE(x.ends_with("\n\n"));
  for (std::string_view want : {
           "\n        <filesystemType>basic</filesystemType>\n",
           "\n        <minDiskFree unit=\"%\">0.1</minDiskFree>\n",
           "\n        <versioning type=\"staggered\">\n"
           "            <param key=\"maxAge\" val=\"86400\"></param>\n"
           "            <param key=\"versionsPath\" val=\"/v &lt;&amp;>\"></param>\n"
           "        </versioning>\n",
           "\n        <order>newestFirst</order>\n",
           " compression=\"always\"",
           "\n        <urUniqueID></urUniqueID>\n",
           "\n        <minHomeDiskFree unit=\"G\">2.5e-05</minHomeDiskFree>\n",
           "\n        <minHomeDiskFreePct>0</minHomeDiskFreePct>\n",
           "\n    <gui enabled=\"true\" tls=\"false\" debugging=\"false\">\n",
           "\n        <user>admin</user>\n",
       }) {
    EXPECT_THAT(x, HasSubstr(std::string(want)));
  }
  // Left out when empty.
  for (std::string_view gone : {"<pullers>", "ro=", "<minDiskFreePct>", "<upnpEnabled>",
                                "<relayServer>", "<insecureAdminAccess>", "certName="}) {
    // Being empty does not by itself remove an element: minHomeDiskFreePct is written as 0 and
    // urUniqueID without content, while the names in this list vanish.
    EXPECT_THAT(x, Not(HasSubstr(std::string(gone))));
  }
  // The secret folder has no versioning type: no attribute at all.
  EXPECT_THAT(x, HasSubstr("\n        <versioning></versioning>\n"));
}

TEST(XML, ReaderAppliesDefaultsMigratesAndPrepares) {
  auto c = readXML("<configuration><folder id=\"f\" path=\"\"></folder></configuration>");
  ASSERT_TRUE(c) << c.error().Text();
  // Without a version attribute the document counts as version 0 and goes through the whole chain
  // of migrations.
  EXPECT_EQ(c->OriginalVersion, 0);
  EXPECT_EQ(c->Version, 28);
  EXPECT_EQ(c->XMLName, (XMLName{"", "configuration"}));
  EXPECT_EQ(c->Options.LocalAnnPort, 22027);
  const FolderConfiguration& f = (*c->Folders)[0];
  EXPECT_EQ(f.MinDiskFree, (Size{1, "%"}));  // every step ran
  EXPECT_EQ(f.Versioning.Type, "simple");
  // The folder element names no devices; the own device is added to it.
  EXPECT_EQ(f.DeviceIDs(), std::vector{kMe});
}

TEST(XML, OldDocumentCarriesDeprecatedValuesIntoTheMigrations) {
  // A version 13 document whose values sit in elements that today's settings no longer use. They
  // have to be decoded all the same, because the migrations take their input from them.
  const std::string doc = R"(<configuration version="13">
    <folder id="ro" path="" ro="true">
        <versioning type="simple">
            <param key="keep" val="1"></param>
            <param key="keep" val="9"></param>
        </versioning>
        <minDiskFreePct>3</minDiskFreePct>
        <pullers>4</pullers>
        <unknownElement>x</unknownElement>
    </folder>
    <options>
        <listenAddress>tcp://0.0.0.0:22000</listenAddress>
        <relayServer>dynamic+https://relays.tarnwick.net/endpoint</relayServer>
        <relayServer>relay://r:1</relayServer>
        <upnpEnabled>true</upnpEnabled>
        <upnpLeaseMinutes>30</upnpLeaseMinutes>
        <minHomeDiskFreePct>1.5</minHomeDiskFreePct>
    </options>
</configuration>
)";
  auto c = readXML(doc);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->OriginalVersion, 13);
  const FolderConfiguration& f = (*c->Folders)[0];
  // Comes from the ro="true" attribute, as the document gives no type.
  EXPECT_EQ(f.Type, FolderType::kSendOnly);
  // The key occurs twice in the document, and the later value replaces the earlier one.
  EXPECT_EQ(f.Versioning.Params->at("keep"), "9");
  // The setting is derived from the old number of pullers: 4 in the document gives 512 here.
  EXPECT_EQ(f.PullerMaxPendingKiB, 512);
  EXPECT_EQ(f.MinDiskFree, (Size{3, "%"}));
  EXPECT_TRUE(c->Options.NATEnabled);
  EXPECT_EQ(c->Options.NATLeaseM, 30);
  // Two old lists end up in one. The listen address and the dynamic relay are folded into
  // "default", while the fixed relay keeps an entry of its own.
  EXPECT_EQ(c->Options.ListenAddresses, (Strings{"default", "relay://r:1"}));
  // 19 to 20 took the value, 23 to 24 set it back to none.
  EXPECT_EQ(c->Options.MinHomeDiskFree, (Size{0, "%"}));
}

TEST(XML, RefusesWhatDoesNotFit) {
  struct Row {
    // The third field is a part of the expected error. For a value that does not fit it names
    // record and field, as in "Configuration.Version", which tells a user where to look.
    // 3000000000 is a valid number but exceeds 32 bits.
    std::string name, doc, want;
  } rows[] = {
      {"other root", "<config version=\"28\"></config>",
       "expected element type <configuration> but have <config>"},
      {"not XML", "<configuration>", "decoding configuration: XML at offset"},
      {"empty", "", "decoding configuration"},
      {"bad number", "<configuration version=\"x\"></configuration>",
       "Configuration.Version: parsing int \"x\": invalid syntax"},
      {"number out of range", "<configuration version=\"3000000000\"></configuration>",
       "value out of range"},
      {"bad flag", "<configuration><gui enabled=\"yes\"></gui></configuration>",
       "GUIConfiguration.Enabled"},
      {"bad device ID", "<configuration><device id=\"nope\"></device></configuration>",
       "DeviceConfiguration.DeviceID"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = readXML(r.doc);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Text(), HasSubstr(r.want));
  }
}

TEST(JSON, KeysMatchWithoutRegardToCase) {
  // Also holds an unknown key at the root and another inside the GUI object; neither may cause an
  // error.
  auto c = readJSON(R"({"VERSION": 27, "Gui": {"THEME": "dark", "unknown": 1}, "other": [1]})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->OriginalVersion, 27);
  EXPECT_EQ(c->Version, 28);
  EXPECT_EQ(c->GUI.Theme, "dark");
  EXPECT_TRUE(c->GUI.Enabled);  // default kept
  EXPECT_EQ(c->Options.UnackedNotificationIDs, Strings{"fsWatcherNotification"});
  EXPECT_EQ(c->MyID, kMe);

  // Keys apply in document order, so the later of two spellings wins.
  auto exact = readJSON(R"({"version": 26, "Version": 27, "options": {"listenAddresses": null}})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->OriginalVersion, 27);
  // A null list does not stay absent: once the document is prepared, it holds "default".
  EXPECT_EQ(exact->Options.ListenAddresses, Strings{"default"});
}

TEST(JSON, Form) {
  Configuration c;
  // Set by hand because this document skips New and the defaults. For the same reason the GUI
  // shows "enabled":false below, although a reader's default is true.
  c.Version = 28;
  c.Folders = std::vector{folder("f")};
  (*c.Folders)[0].MinDiskFree = {1, "%"};
  const std::string j = MarshalJSON(c);
  // The folder type is written as a word here, where MessagePack stores a number.
  EXPECT_THAT(
      j, StartsWith(R"({"version":28,"folders":[{"id":"f","label":"",)"
                    R"("filesystemType":"basic","path":"","type":"sendreceive","devices":null,)"));
  // A double keeps its fraction even when whole, hence 1.0 and not 1.
  EXPECT_THAT(j, HasSubstr(R"("minDiskFree":{"value":1.0,"unit":"%"},)"
                           R"("versioning":{"type":"","params":null},)"));
  EXPECT_THAT(j, HasSubstr(R"("devices":null,"gui":{"enabled":false,)"));
  EXPECT_THAT(j, HasSubstr(R"("ignoredDevices":null,"ignoredFolders":null})"));
  // Deprecated fields are not in this form.
  EXPECT_THAT(j, HasSubstr(R"("useLargeBlocks":false,"readOnlySecret":"",)"));
  EXPECT_THAT(j, Not(HasSubstr("XMLName")));
  EXPECT_THAT(j, Not(HasSubstr("upnp")));
}

TEST(JSON, RefusesWhatDoesNotFit) {
  // Each document is wrong in one place. A value of the wrong kind is refused instead of
  // converted: 1.5 is not rounded to a version, and the number 1 does not become the text "1".
  struct Row {
    std::string name, doc, want;
  } rows[] = {
      {"not JSON", "{", "decoding configuration"},
      {"root array", "[]", "expected an object, got array"},
      {"int as float", R"({"version": 1.5})", "expected an integer, got number"},
      {"int out of range", R"({"version": 3000000000})", "out of range"},
      {"text as number", R"({"gui": {"theme": 1}})", "expected a string, got number"},
      {"bad device ID", R"({"devices": [{"deviceID": "nope"}]})", "DeviceConfiguration.DeviceID"},
      {"list as object", R"({"ignoredFolders": {}})", "expected an array, got object"},
      {"param not text", R"({"folders": [{"id": "f", "versioning": {"params": {"k": 1}}}]})",
       "expected a string, got number"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = readJSON(r.doc);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Text(), HasSubstr(r.want));
  }
}

TEST(StoredForms, ReadersRefuseADocumentThatCleaningRefuses) {
  auto c = readJSON(R"({"folders": [{"id": "a"}, {"id": "a"}]})");
  ASSERT_FALSE(c);
  // The whole text is compared: an error from preparing is passed on as it is, without the
  // "decoding configuration" prefix of decoding errors.
  EXPECT_EQ(c.error().Text(), R"(duplicate folder ID "a" in configuration)");
  // The version is current, so the unknown versioning type reaches the check untouched by
  // migrations.
  auto v = readXML(
      R"(<configuration version="28"><folder id="a"><versioning type="x"></versioning></folder></configuration>)");
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Text(), HasSubstr(R"(Requested versioning type "x" that does not exist)"));
}

}  // namespace
}  // namespace tw::config
