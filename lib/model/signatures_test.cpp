// File signatures: the exact signed bytes, what a signature covers, who
// signs and checks, and the order of what survives a check.
#include "model/signatures.h"

#include <gtest/gtest.h>

#include "foldersecret/helper.h"
#include "foldersecret/v2/luhn.h"
#include "model/model_testing.h"

namespace tw::model {
namespace {

using testing::kPeer;
using testing::LogCapture;
using testing::ModelFixture;

std::vector<uint8_t> bytesOf(const protocol::FileInfo& f) {
  pool::Buffer b = GetFileInfoSignagureByte(f);
  std::vector<uint8_t> out(b.Bytes().begin(), b.Bytes().end());
  pool::PutBuffer(b);
  return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A file of 1000 bytes in two blocks of 500, whose hashes are 32 bytes of A0 and 32 bytes of A1.
// It starts out unsigned, and tests vary it from there.
protocol::FileInfo sample(std::string name) {
  protocol::FileInfo f;
  f.Name = std::move(name);
  f.Size = 1000;
  f.ModifiedS = 1700000000;
  f.Permissions = 0644;
  f.Version = f.Version.Update(protocol::ShortID{7});
  for (uint8_t i = 0; i < 2; i++) {
    protocol::BlockInfo b;
    b.Offset = i * 500;
    b.Size = 500;
    b.Hash = protocol::BlockHash(std::vector<uint8_t>(32, static_cast<uint8_t>(0xA0 + i)));
    f.Blocks.push_back(b);
  }
  return f;
}

// A fixed version 2 secret built by hand: the bytes 1, 6, 11 up to 156 in base32, with check
// characters added, behind the "A2" prefix. WhoSignsAndWhoChecks validates it before use.
std::string v2Text() {
  std::array<uint8_t, 32> secret{};
  for (size_t i = 0; i < secret.size(); i++) secret[i] = static_cast<uint8_t>(i * 5 + 1);
  return std::string("A2") + *foldersecret::v2::Luhnify(foldersecret::base32NoPad(secret));
}

// Pins the encoding byte by byte, since peers must build the same string for a signature to
// verify.
TEST(SignedBytes, AreTheFixedFieldsOfTheRecordInOrder) {
  protocol::FileInfo f;
  f.Name = "a/b";
  f.Size = 0x0102030405060708;
  f.Type = protocol::FileInfoTypeDirectory;
  f.ModifiedS = 0x6553F100;
  f.ModifiedNs = 500;
  f.Deleted = true;
  // Nothing of these is signed.
  f.Permissions = 0755;
  f.Invalid = true;
  f.NoPermissions = true;
  f.ModifiedBy = protocol::ShortID{9};
  f.Sequence = 42;
  f.RawBlockSize = 262144;
  f.SymlinkTarget = "elsewhere";
  // After the three name bytes come size (8), type (4), seconds (8), nanoseconds (4, where 500 is
  // 01 F4) and the deleted flag (1). The record has no counters or blocks yet, so the string ends
  // there.
  auto head = std::vector<uint8_t>{'a', '/', 'b', 1, 2, 3,    4,    5,    6,    7, 8, 0, 0,    0,
                                   1,   0,   0,   0, 0, 0x65, 0x53, 0xF1, 0x00, 0, 0, 1, 0xF4, 1};
  // The name and 25 bytes.
  EXPECT_EQ(bytesOf(f), head);

  struct Case {
    protocol::Counter counter;
    std::vector<uint8_t> want;
  };
  // A zero field is left out together with its tag, so ID 0 with value 5 has length 2. A counter
  // with both fields zero still leaves 0A 00 behind rather than vanishing.
  for (const auto& c : std::vector<Case>{
           {{protocol::ShortID{0}, 5}, {0x0A, 0x02, 0x10, 0x05}},
           {{protocol::ShortID{0}, 0}, {0x0A, 0x00}},
           {{protocol::ShortID{1}, 300}, {0x0A, 0x05, 0x08, 0x01, 0x10, 0xAC, 0x02}},
       }) {
    // Each case starts from the same record, so the expected bytes are the common head plus one
    // counter.
    auto g = f;
    g.Version.Counters = {c.counter};
    EXPECT_EQ(bytesOf(g), concat({head, c.want})) << c.counter.Value;
  }

  // Block hashes follow, nothing else of a block.
  auto g = f;
  // Offset, size and weak hash are set to nonzero values so that any of them slipping into the
  // signed bytes would show.
  g.Blocks = {protocol::BlockInfo{
      .Offset = 7, .Size = 9, .Hash = protocol::BlockHash{1, 2, 3}, .WeakHash = 11}};
  EXPECT_EQ(bytesOf(g), concat({head, {1, 2, 3}}));
}

TEST(Signatures, CoverSizeTimeVersionAndBlocksButNotPermissionsOrFlags) {
  auto key = foldersecret::NewSecretKey();
  std::vector<protocol::FileInfo> signed_ = {sample("f")};
  signFiles(*key, "folder", signed_);
  ASSERT_EQ(signed_[0].Signature.Version, 1u);
  ASSERT_FALSE(signed_[0].Signature.Sign.empty());

  struct Case {
    std::string name;
    std::function<void(protocol::FileInfo&)> change;
    bool valid;
  };
  // Changes to unsigned fields must keep the signature valid and changes to signed ones must break
  // it. A field added to the signed bytes needs a row here.
  for (const auto& c : std::vector<Case>{
           {"unchanged", [](auto&) {}, true},
           {"permissions", [](auto& f) { f.Permissions = 0600; }, true},
           {"invalid flag", [](auto& f) { f.Invalid = true; }, true},
           {"symlink target", [](auto& f) { f.SymlinkTarget = "x"; }, true},
           {"size", [](auto& f) { f.Size++; }, false},
           {"seconds", [](auto& f) { f.ModifiedS++; }, false},
           {"nanoseconds", [](auto& f) { f.ModifiedNs++; }, false},
           {"version", [](auto& f) { f.Version = f.Version.Update(protocol::ShortID{7}); }, false},
           {"a block hash",
            [](auto& f) { f.Blocks[1].Hash = protocol::BlockHash(std::vector<uint8_t>(32, 0xEE)); },
            false},
           {"no signature", [](auto& f) { f.Signature = {}; }, false},
       }) {
    // A fresh copy of the signed record for each case, so that changes do not add up.
    auto f = signed_[0];
    c.change(f);
    auto kept = checkFiles(*key, "folder", kPeer, {f});
    EXPECT_EQ(kept.size(), c.valid ? 1u : 0u) << c.name;
  }
}

TEST(Signatures, AFailingRecordMakesWayForTheLastUncheckedOne) {
  auto key = foldersecret::NewSecretKey();
  std::vector<protocol::FileInfo> files = {sample("A"), sample("B"), sample("C"), sample("D")};
  signFiles(*key, "folder", files);
  // Changed after signing, so B alone no longer matches its signature.
  files[1].Size = 1;
  LogCapture logs;
  // Passes a copy of the vector, which leaves files intact for the unparsable case below. D takes
  // B's slot and is checked there, before C.
  auto kept = checkFiles(*key, "folder", kPeer, files);
  std::vector<std::string> names;
  for (const auto& f : kept) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "D", "C"}));
  // The doubled "folder" is the message's own word followed by the log name passed in.
  EXPECT_EQ(logs.Count({"WARNING", "verify file signagure fails skip file B folder folder on",
                        kPeer.String()}),
            1u);
  // An unparsable signature logs its error too.
  files[0].Signature.Sign = {1, 2, 3};
  logs.Clear();
  EXPECT_TRUE(checkFiles(*key, "folder", kPeer, {files[0]}).empty());
  EXPECT_EQ(logs.Count({"verify file signagure error", "file A folder folder on"}), 1u);
  // The error line comes in addition to the skip line, not instead of it.
  EXPECT_EQ(logs.Count({"verify file signagure fails skip file A"}), 1u);
}

using SignatureModelTest = ModelFixture;

// Runs four kinds of folder through one model: only the read-write version 3 secret signs, and
// both version 3 secrets check.
TEST_F(SignatureModelTest, WhoSignsAndWhoChecks) {
  auto v3 = foldersecret::NewSecretKey();
  // The read-only secret is derived from the same key as the read-write one, which the last check
  // of this test depends on.
  const std::string rwV3 = v3->String(), roV3 = *v3->ReadSecret(), rwV2 = v2Text();
  ASSERT_TRUE(foldersecret::Validate(rwV2));
  for (const auto& id : {rwV3, roV3, rwV2, std::string("plain")}) Configure(Folder(id));
  Make();
  for (const auto& id : {rwV3, roV3, rwV2, std::string("plain")}) model->AddFolder(Folder(id));

  struct Case {
    std::string name, folder;
    bool signs, checks;
  };
  for (const auto& c : std::vector<Case>{
           {"read-write v3", rwV3, true, true},
           {"read-only v3", roV3, false, true},
           {"v2", rwV2, false, false},
           {"plain", "plain", false, false},
       }) {
    // The sample begins with signature version 0 and no signature, so a folder that does not sign
    // must leave both as they are.
    std::vector<protocol::FileInfo> files = {sample("a")};
    ModelTestPeer::sign(*model, c.folder, files);
    EXPECT_EQ(files[0].Signature.Version, c.signs ? 1u : 0u) << c.name;
    EXPECT_EQ(files[0].Signature.Sign.empty(), !c.signs) << c.name;
    // A record signed by nobody passes only where nothing is checked.
    auto kept = ModelTestPeer::check(*model, kPeer, c.folder, {sample("b")});
    // Where signatures are checked the unsigned record is dropped; elsewhere it comes back
    // unchanged.
    EXPECT_EQ(kept.size(), c.checks ? 0u : 1u) << c.name;
  }
  // The read-only holder verifies what the read-write holder signed.
  std::vector<protocol::FileInfo> files = {sample("a")};
  ModelTestPeer::sign(*model, rwV3, files);
  EXPECT_EQ(ModelTestPeer::check(*model, kPeer, roV3, files).size(), 1u);
}

}  // namespace
}  // namespace tw::model
