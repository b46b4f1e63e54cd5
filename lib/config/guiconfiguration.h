// GUIConfiguration: the GUI and REST listener's section of the
// configuration. A plain value; the derived values read TWGUIADDRESS and
// TWGUIAPIKEY at every call, so an override set while the process runs
// takes effect at the next use.
#pragma once

#include <string>
#include <string_view>

#include "util/fields.h"

namespace tw::config {

// The listen address used when the configured one is blank.
inline constexpr std::string_view kDefaultGUIPort = ":8886";

struct GUIConfiguration {
  bool Enabled = false;
  std::string RawAddress;
  std::string User;
  std::string Password;  // a bcrypt hash
  bool RawUseTLS = false;
  std::string APIKey;
  bool InsecureAdminAccess = false;
  std::string Theme;
  bool Debugging = false;
  bool InsecureSkipHostCheck = false;
  bool InsecureAllowFrameLoading = false;

  // Defaults, restart marks and stored keys of every field.
  static const util::Schema& Describe();

  // The listen address: TWGUIADDRESS when set (the host and port of a URL
  // when it holds "/", or the value itself when that does not parse), else
  // RawAddress trimmed of blanks and tabs, ":8886" when that leaves nothing.
  std::string Address() const;
  // A TWGUIADDRESS beginning with "http" decides (true for "https:");
  // otherwise RawUseTLS.
  bool UseTLS() const;
  // The address to open in a browser: "http(s)://host/", with a wildcard or
  // missing host replaced by the loopback address.
  std::string URL() const;
  // True for a non-empty key equal to APIKey or to TWGUIAPIKEY. The
  // comparisons take the same time whatever the key holds.
  bool IsValidAPIKey(std::string_view key) const;

  friend bool operator==(const GUIConfiguration&, const GUIConfiguration&) = default;
};

}  // namespace tw::config
