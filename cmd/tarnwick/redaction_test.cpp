/*
 * Runs JSON values of each shape through redactFolderSecrets with a freshly made key, expecting
 * the folder's hash wherever one of its secret texts stood and no other change.
 */
#include "redaction.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foldersecret/secret.h"

namespace tw::tarnwick {
namespace {

using nlohmann::json;

TEST(RedactFolderSecrets, EverySecretTextBecomesItsFolderHash) {
  const auto key = foldersecret::NewSecretKey();
  const std::string rw = key->String();
  // Derived from the same key, so both texts must lead to the one hash.
  const std::string ro = *key->ReadSecret();
  const std::string hash = key->Hash();
  // A secret's text without its last character is no secret and stays as
  // it is.
  const std::string damaged = rw.substr(0, rw.size() - 1);
  // Guards the "others" row, which expects this text to come through unchanged.
  ASSERT_FALSE(foldersecret::Validate(damaged));
  // In these initializers a list made up of string-first pairs becomes a JSON object, and other
  // lists become arrays.
  struct Row {
    const char* name;
    json in;
    json want;
  } rows[] = {
      {"value", rw, hash},
      {"read-only text", ro, hash},
      {"member", {{"folder", rw}, {"to", "idle"}}, {{"folder", hash}, {"to", "idle"}}},
      {"key", {{rw, {{"x", 1}}}}, {{hash, {{"x", 1}}}}},
      {"list", {"f1", ro, 3, nullptr}, {"f1", hash, 3, nullptr}},
      {"nested", {{"a", {{"b", {rw}}}}}, {{"a", {{"b", {hash}}}}}},
      {"others",
       {{"folder", "plain"}, {"n", 1.5}, {"ok", true}, {"s", damaged}},
       {{"folder", "plain"}, {"n", 1.5}, {"ok", true}, {"s", damaged}}},
      {"null", nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(redactFolderSecrets(r.in), r.want);
    EXPECT_EQ(redactFolderSecrets(r.in), r.want);  // from the cache
  }
  EXPECT_EQ(folderLogName(rw), hash);
  EXPECT_EQ(folderLogName("plain"), "plain");
}

}  // namespace
}  // namespace tw::tarnwick
