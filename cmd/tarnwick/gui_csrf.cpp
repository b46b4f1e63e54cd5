/*
 * Keeps a short list of random tokens and filters requests by them. Building the middleware loads
 * the stored tokens; after that a page request without a known cookie makes a new one, and
 * requests under the prefix must return a known one in a header. The handler holds the token list
 * by reference, so the list must outlive it, but it has its own copy of the GUI configuration.
 */
#include "gui_csrf.h"

#include <fstream>

#include "gui.h"
#include "gui_auth.h"
#include "logging.h"
#include "osutil/atomic.h"
#include "rand/random.h"

namespace tw::tarnwick {

// With tokens a, b, c a match on c leaves c, a, b, so tokens in use stay clear of the tail that
// newCsrfToken cuts off. The new order reaches the file only with the next new token.
bool csrfTokens::validCsrfToken(std::string_view token) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < tokens_.size(); i++) {
    if (!equalConstantTime(tokens_[i], token)) continue;
    // The used token moves to the head; those before it move back by one.
    std::rotate(tokens_.begin(), tokens_.begin() + static_cast<ptrdiff_t>(i),
                tokens_.begin() + static_cast<ptrdiff_t>(i) + 1);
    return true;
  }
  return false;
}

std::string csrfTokens::newCsrfToken() {
  std::string token = rand::String(kCsrfTokenLength);
  std::lock_guard lk(mu_);
  tokens_.insert(tokens_.begin(), token);
  if (tokens_.size() > kMaxCsrfTokens) tokens_.resize(kMaxCsrfTokens);
  // Written under the lock, so the file never holds a list being changed.
  saveCsrfTokensLocked();
  return token;
}

// The caller holds mu_, which is not recursive, so this must not lock it again.
void csrfTokens::saveCsrfTokensLocked() {
  auto w = osutil::CreateAtomic(path_);
  if (!w) return;
  std::string text;
  for (const auto& t : tokens_) {
    text += t;
    text.push_back('\n');
  }
  if ((*w)->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) return;
  (void)(*w)->Close();
}

// The file is read before the lock is taken. Its tokens go behind those already in the list.
void csrfTokens::loadCsrfTokens() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::vector<std::string> read;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxCsrfTokenLine) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    read.push_back(std::move(line));
  }
  std::lock_guard lk(mu_);
  tokens_.insert(tokens_.end(), read.begin(), read.end());
}

std::vector<std::string> csrfTokens::Tokens() {
  std::lock_guard lk(mu_);
  return tokens_;
}

http::Handler csrfMiddleware(std::string unique, std::string prefix,
                             const config::GUIConfiguration& gui, csrfTokens& tokens,
                             http::Handler next) {
  tokens.loadCsrfTokens();
  const std::string cookieName = "CSRF-Token-" + unique;
  const std::string headerName = "X-CSRF-Token-" + unique;
  return [=, &tokens](http::ResponseWriter& w, http::Request& r) {
    if (gui.IsValidAPIKey(r.HeaderValue("X-API-Key"))) {
      w.Headers().Add("Access-Control-Allow-Origin", "*");
      next(w, r);
      return;
    }
    if (r.Path().starts_with("/rest/debug")) {
      next(w, r);
      return;
    }
    if (r.Path().starts_with(prefix)) {
      if (!tokens.validCsrfToken(r.HeaderValue(headerName))) {
        http::Error(w, kCSRFError, 403);
        return;
      }
      next(w, r);
      return;
    }
    auto cookie = r.Cookie(cookieName);
    // A bad cookie does not refuse the page; the request goes on to next with a fresh token set
    // beforehand.
    if (!cookie || !tokens.validCsrfToken(*cookie)) {
      if (httpLogger().IsDebugging()) {
        httpLogger().Debugln("new CSRF cookie in response to request for", logSafeURL(r));
      }
      std::string token = tokens.newCsrfToken();
      // The page's script reads this one to send it back as a header.
      http::SetCookie(w, cookieName, token, {.sameSiteStrict = true});
      w.Headers().Set(headerName, token);
    }
    next(w, r);
  };
}

}  // namespace tw::tarnwick
