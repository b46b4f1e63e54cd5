/*
 * Checks the declared defaults and the values derived from the stored settings and the
 * environment. Each case that depends on a variable sets or unsets it through EnvGuard first, so
 * the outcome does not hang on the environment the tests run in.
 */
#include "config/guiconfiguration.h"

#include <gtest/gtest.h>

#include "config/envguard_test.h"
#include "util/utils.h"

namespace tw::config {
namespace {

// RawAddress, Theme and Enabled are filled from the schema, while a field without a declared
// default keeps what it held, as User shows.
TEST(GUIConfiguration, DeclaredDefaults) {
  GUIConfiguration g;
  g.User = "kept";
  ASSERT_FALSE(util::SetDefaults(g));
  EXPECT_TRUE(g.Enabled);
  EXPECT_EQ(g.RawAddress, "127.0.0.1:8886");
  EXPECT_EQ(g.Theme, "default");
  EXPECT_EQ(g.User, "kept");
  EXPECT_FALSE(g.RawUseTLS);
  EXPECT_EQ(g.APIKey, "");
}

// The three derived values are checked together because URL combines the other two. The rows cover
// URL overrides, plain address overrides and no override, with rawTLS often set opposite to the
// override's scheme to show which one decides.
TEST(GUIConfiguration, AddressTLSAndURLFromTheOverride) {
  struct Row {
    const char* override;  // null: unset
    std::string raw;
    bool rawTLS;
    std::string address;
    bool tls;
    std::string url;
  } rows[] = {
      {"https://0.0.0.0:9000", "", false, "0.0.0.0:9000", true, "https://127.0.0.1:9000/"},
      {"http://[::]:9000/gui", "", true, "[::]:9000", false, "http://[::1]:9000/"},
      {"https://gui.example:1234", "", false, "gui.example:1234", true,
       "https://gui.example:1234/"},
      // Without "/" the value is the address itself; TLS stays configured.
      {"0.0.0.0:7000", "", true, "0.0.0.0:7000", true, "https://127.0.0.1:7000/"},
      {":7001", "", false, ":7001", false, "http://127.0.0.1:7001/"},
      // A value that does not parse as a URL is taken whole.
      {"127.0.0.1:8080/", "", false, "127.0.0.1:8080/", false, "http://127.0.0.1:8080%2F/"},
      // An empty override counts as unset.
      {"", "10.0.0.1:1", true, "10.0.0.1:1", true, "https://10.0.0.1:1/"},
      {nullptr, " \t", false, ":8886", false, "http://127.0.0.1:8886/"},
      {nullptr, " \t", true, ":8886", true, "https://127.0.0.1:8886/"},
      {nullptr, "\t 192.168.1.2:80 ", false, "192.168.1.2:80", false, "http://192.168.1.2:80/"},
      {nullptr, "", false, ":8886", false, "http://127.0.0.1:8886/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.override ? r.override : "(unset)") + " / " + r.raw);
    // A null pointer unsets the variable, whereas "" sets it to an empty value.
    EnvGuard env("TWGUIADDRESS", r.override);
    GUIConfiguration g;
    g.RawAddress = r.raw;
    g.RawUseTLS = r.rawTLS;
    EXPECT_EQ(g.Address(), r.address);
    EXPECT_EQ(g.UseTLS(), r.tls);
    EXPECT_EQ(g.URL(), r.url);
  }
}

// The same object gives different answers as the variable changes, so nothing may be cached in it.
TEST(GUIConfiguration, OverrideIsReadAtEveryCall) {
  GUIConfiguration g;
  g.RawAddress = "127.0.0.1:8886";
  {
    EnvGuard env("TWGUIADDRESS", "https://0.0.0.0:9000");
    EXPECT_EQ(g.Address(), "0.0.0.0:9000");
    EXPECT_TRUE(g.UseTLS());
  }
  // Unsets the variable explicitly instead of relying on the state before the first guard.
  EnvGuard env("TWGUIADDRESS", nullptr);
  EXPECT_EQ(g.Address(), "127.0.0.1:8886");
  EXPECT_FALSE(g.UseTLS());
}

// An empty key is refused even when both sources are empty. Case and length must match exactly, so
// "ABC", "ab" and "abcd" fail against "abc". With both sources set, either key is accepted: the
// variable adds a key and does not replace the stored one.
TEST(GUIConfiguration, IsValidAPIKey) {
  struct Row {
    std::string own;
    const char* env;
    std::string key;
    bool want;
  } rows[] = {
      {"", nullptr, "", false},       {"", "", "", false},
      {"abc", nullptr, "", false},    {"abc", nullptr, "abc", true},
      {"abc", nullptr, "ABC", false}, {"abc", nullptr, "abcd", false},
      {"abc", nullptr, "ab", false},  {"abc", "envkey", "envkey", true},
      {"abc", "envkey", "abc", true}, {"", "envkey", "envkey", true},
      {"", "envkey", "other", false}, {"", nullptr, "x", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("own=" + r.own + " env=" + (r.env ? r.env : "(unset)") + " key=" + r.key);
    EnvGuard env("TWGUIAPIKEY", r.env);
    GUIConfiguration g;
    g.APIKey = r.own;
    EXPECT_EQ(g.IsValidAPIKey(r.key), r.want);
  }
}

}  // namespace
}  // namespace tw::config
