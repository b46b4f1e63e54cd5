/*
 * Describes how the GUI settings are stored and derives the listen address, TLS use, browser URL
 * and API key check from them. The environment is consulted at each call and goes before the
 * stored address, whereas an API key from the environment is accepted beside the stored one. URL
 * builds on Address and UseTLS, so an override reaches it through both.
 */
#include "config/guiconfiguration.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "sha256/sha256.h"
#include "util/url.h"
#include "util/utils.h"

namespace tw::config {

namespace {

// An unset variable and an empty one both give an empty view. The view points into the
// environment, so it must be used before the variable is changed.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

// Compares digests, so neither the content nor the length of the candidate
// changes how long the comparison takes.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  sha256::Digest da = sha256::Sum256(a);
  sha256::Digest db = sha256::Sum256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace

// Only Enabled, RawAddress and Theme declare a default. The msgpack keys are numbers that identify
// fields in stored files, so a new field needs an unused one. The tables are static, which keeps
// the returned reference valid.
const util::Schema& GUIConfiguration::Describe() {
  using util::Field;
  using G = GUIConfiguration;
  static constexpr Field kFields[] = {
      Field::Of<&G::Enabled>(
          "Enabled", {.xml = "enabled,attr", .json = "enabled", .msgpack = "1", .def = "true"}),
      Field::Of<&G::RawAddress>(
          "RawAddress",
          {.xml = "address", .json = "address", .msgpack = "2", .def = "127.0.0.1:8886"}),
      Field::Of<&G::User>("User", {.xml = "user,omitempty", .json = "user", .msgpack = "3"}),
      Field::Of<&G::Password>("Password",
                              {.xml = "password,omitempty", .json = "password", .msgpack = "4"}),
      Field::Of<&G::RawUseTLS>("RawUseTLS", {.xml = "tls,attr", .json = "useTLS", .msgpack = "5"}),
      Field::Of<&G::APIKey>("APIKey",
                            {.xml = "apikey,omitempty", .json = "apiKey", .msgpack = "6"}),
      Field::Of<&G::InsecureAdminAccess>(
          "InsecureAdminAccess",
          {.xml = "insecureAdminAccess,omitempty", .json = "insecureAdminAccess", .msgpack = "7"}),
      Field::Of<&G::Theme>("Theme",
                           {.xml = "theme", .json = "theme", .msgpack = "8", .def = "default"}),
      Field::Of<&G::Debugging>("Debugging",
                               {.xml = "debugging,attr", .json = "debugging", .msgpack = "9"}),
      Field::Of<&G::InsecureSkipHostCheck>("InsecureSkipHostCheck",
                                           {.xml = "insecureSkipHostcheck,omitempty",
                                            .json = "insecureSkipHostcheck",
                                            .msgpack = "10"}),
      Field::Of<&G::InsecureAllowFrameLoading>("InsecureAllowFrameLoading",
                                               {.xml = "insecureAllowFrameLoading,omitempty",
                                                .json = "insecureAllowFrameLoading",
                                                .msgpack = "11"}),
  };
  static constexpr util::Schema kSchema{"GUIConfiguration", kFields};
  return kSchema;
}

std::string GUIConfiguration::Address() const {
  std::string_view override = env("TWGUIADDRESS");
  if (!override.empty()) {
    if (override.find('/') != std::string_view::npos) {
      auto u = util::ParseURL(override);
      if (!u) return std::string(override);
      return u->Host;
    }
    return std::string(override);
  }
  std::string_view a = RawAddress;
  size_t b = a.find_first_not_of(" \t");
  // This must come before the substring is taken, as a blank value has no first character to start
  // from.
  if (b == std::string_view::npos) return std::string(kDefaultGUIPort);
  size_t e = a.find_last_not_of(" \t");
  return std::string(a.substr(b, e - b + 1));
}

bool GUIConfiguration::UseTLS() const {
  std::string_view override = env("TWGUIADDRESS");
  if (override.starts_with("http")) return override.starts_with("https:");
  return RawUseTLS;
}

std::string GUIConfiguration::URL() const {
  std::string host = Address();
  if (host.starts_with(":")) {
    host = "127.0.0.1" + host;
  } else if (host.starts_with("0.0.0.0:")) {
    host = "127.0.0.1" + host.substr(7);
  } else if (host.starts_with("[::]:")) {
    host = "[::1]" + host.substr(4);
  }
  return util::Address(UseTLS() ? "https" : "http", host) + "/";
}

bool GUIConfiguration::IsValidAPIKey(std::string_view key) const {
  // An empty key was refused above because an unset APIKey or variable is empty too and would
  // compare equal to it.
  if (key.empty()) return false;
  // Both comparisons always run, so the time taken does not tell which matched.
  bool own = constantTimeEqual(key, APIKey);
  bool fromEnv = constantTimeEqual(key, env("TWGUIAPIKEY"));
  // The plain | joins both results without a branch that depends on the first.
  return own | fromEnv;
}

}  // namespace tw::config
