// Login to the GUI and REST API: an accepted API key, a session cookie
// from an earlier login, or a user name and password by basic
// authentication, which opens a session. The session set lives for the
// process in the REST API service; a new process knows no session.
// Safe from any thread.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "config/guiconfiguration.h"
#include "events/events.h"
#include "http/response.h"

namespace tw::tarnwick {

// Sessions kept at once; a new one beyond it drops the oldest. A bound the
// browser never meets (one session per browser start), which keeps a
// client that logs in again and again from growing the set without end.
inline constexpr size_t kMaxSessions = 1000;
inline constexpr size_t kSessionIDLength = 32;

inline constexpr std::string_view kNotAuthorized = "Not Authorized";

// Whether a and b are equal, in a time that depends on their lengths only:
// a secret compared with a guess gives away nothing of its content.
bool equalConstantTime(std::string_view a, std::string_view b);

class sessionSet {
 public:
  sessionSet() = default;
  sessionSet(const sessionSet&) = delete;
  sessionSet& operator=(const sessionSet&) = delete;

  // Compares in constant time per session.
  bool Has(std::string_view id);
  void Add(std::string id);
  size_t Size();

 private:
  std::mutex mu_;
  std::deque<std::string> ids_;  // guarded by mu_, oldest first
};

// What the filter needs besides the GUI settings.
struct authDeps {
  sessionSet* sessions;
  events::Logger* bus;
  // The pause before a refusal is asked of this clock.
  base::Clock* clock;
};

// The authentication filter (see the header comment); a refusal answers
// 401 "Not Authorized" with a basic-authentication challenge after a pause
// of 100 to 199 ms.
http::Handler basicAuthAndSessionMiddleware(std::string cookieName,
                                            const config::GUIConfiguration& gui, authDeps deps,
                                            http::Handler next);

// Posts "LoginAttempt" with {"success", "username"}.
void emitLoginAttempt(events::Logger& bus, bool success, std::string_view username);
// Every byte read as the character of the same number (ISO-8859-1), as UTF-8.
std::string iso88591ToUTF8(std::string_view s);

}  // namespace tw::tarnwick
