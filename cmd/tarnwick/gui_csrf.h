// CSRF protection of the REST API: the GUI's pages get a token (cookie and
// header "…-Token-" plus the first five characters of the device ID), and
// every REST request without an API key must send it back. The token list
// lives for the process in the REST API service and is kept in a file so
// a restarted process accepts the tokens of open pages. Safe from any
// thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/guiconfiguration.h"
#include "http/response.h"

namespace tw::tarnwick {

// Tokens kept in the list and the file; a new one pushes out the oldest.
inline constexpr size_t kMaxCsrfTokens = 25;
// Length of a token, drawn from the secure random source.
inline constexpr size_t kCsrfTokenLength = 32;
// A line of the token file may be this long; reading stops at a longer one.
inline constexpr size_t kMaxCsrfTokenLine = 64 * 1024;

inline constexpr std::string_view kCSRFError = "CSRF Error";

class csrfTokens {
 public:
  // path: the token file.
  explicit csrfTokens(std::string path) : path_(std::move(path)) {}
  csrfTokens(const csrfTokens&) = delete;
  csrfTokens& operator=(const csrfTokens&) = delete;

  // Whether the token is known; a known one moves to the head of the list.
  // Compares in constant time per token.
  bool validCsrfToken(std::string_view token);
  // Makes, records and stores a new token.
  std::string newCsrfToken();
  // Appends the file's tokens to the list; a missing or unreadable file
  // adds none.
  void loadCsrfTokens();
  // The list, newest first.
  std::vector<std::string> Tokens();

 private:
  // Writes the list through the atomic writer; failures are dropped (the
  // tokens stay in memory).
  void saveCsrfTokensLocked();

  const std::string path_;
  std::mutex mu_;
  std::vector<std::string> tokens_;  // guarded by mu_
};

// The CSRF filter: an accepted API key passes (with
// "Access-Control-Allow-Origin" "*"), so do paths under "/rest/debug";
// other paths under prefix need a valid token in the header; any other
// path without a valid token cookie gets a new token as cookie and header.
http::Handler csrfMiddleware(std::string unique, std::string prefix,
                             const config::GUIConfiguration& gui, csrfTokens& tokens,
                             http::Handler next);

}  // namespace tw::tarnwick
