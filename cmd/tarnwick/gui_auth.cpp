/*
 * Lets a request through to the next handler on the first proof that holds, trying the API key,
 * then the session cookie, then a user name and password. A password login adds a random id to the
 * shared session set and sends it as a cookie, so later requests stop at the cookie check and skip
 * the costly bcrypt step. Requests run on many threads, so the set locks itself on each call.
 */
#include "gui_auth.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "bcrypt.h"
#include "logging.h"
#include "rand/random.h"

namespace tw::tarnwick {

bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Standard base64 with padding, nothing else accepted.
std::optional<std::string> decodeBase64(std::string_view s) {
  // Padded base64 comes in groups of four. An empty text passes and decodes to an empty string.
  if (s.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; j++) {
      char c = s[i + static_cast<size_t>(j)];
      // Padding counts only in the last two places of the last group; elsewhere "=" has no value
      // and fails the decode.
      if (c == '=' && last && j >= 2) {
        pad++;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make three bytes: "YTpi" gives 24, 19, 41, 34, which is "a:b". With "YQ=="
    // only the top byte is kept.
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    // Bits below the padding must be zero, as a strict decoder demands.
    if ((pad == 2 && (n & 0xffff) != 0) || (pad == 1 && (n & 0xff) != 0)) return std::nullopt;
  }
  return out;
}

// The pause before a refusal: 100 ms plus 0 to 99.
constexpr int64_t kRefusalPauseMs = 100;
constexpr int64_t kRefusalJitterMs = 100;

}  // namespace

bool sessionSet::Has(std::string_view id) {
  std::lock_guard lk(mu_);
  bool found = false;
  // The loop goes on after a match, so its time does not tell which session matched.
  for (const auto& s : ids_) found |= equalConstantTime(s, id);
  return found;
}

void sessionSet::Add(std::string id) {
  std::lock_guard lk(mu_);
  ids_.push_back(std::move(id));
  // One id goes in per call, so dropping one is enough to keep the bound.
  if (ids_.size() > kMaxSessions) ids_.pop_front();
}

size_t sessionSet::Size() {
  std::lock_guard lk(mu_);
  return ids_.size();
}

std::string iso88591ToUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Bytes from 0x80 up become two: 0xE9 turns into 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void emitLoginAttempt(events::Logger& bus, bool success, std::string_view username) {
  bus.Log(events::kLoginAttempt, nlohmann::json{{"success", success}, {"username", username}});
}

http::Handler basicAuthAndSessionMiddleware(std::string cookieName,
                                            const config::GUIConfiguration& gui, authDeps deps,
                                            http::Handler next) {
  // The lambda holds its own copy of the settings, so changed ones need a newly built handler. The
  // pointers in deps are only borrowed and must outlive it.
  return [=](http::ResponseWriter& w, http::Request& r) {
    if (gui.IsValidAPIKey(r.HeaderValue("X-API-Key"))) {
      next(w, r);
      return;
    }
    if (auto c = r.Cookie(cookieName); c && deps.sessions->Has(*c)) {
      next(w, r);
      return;
    }
    httpLogger().Debugln("Sessionless HTTP request with authentication; this is expensive.");

    auto refuse = [&] {
      deps.clock->Sleep(base::Milliseconds(kRefusalPauseMs + rand::Intn(kRefusalJitterMs)));
      w.Headers().Set("WWW-Authenticate", "Basic realm=\"Authorization Required\"");
      http::Error(w, kNotAuthorized, 401);
    };

    const std::string header = r.HeaderValue("Authorization");
    if (!header.starts_with("Basic ")) return refuse();
    auto decoded = decodeBase64(std::string_view(header).substr(6));
    if (!decoded) return refuse();
    // The first colon splits, so a password may contain colons: "a:b:c" is user "a" with password
    // "b:c".
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return refuse();
    std::string user = decoded->substr(0, colon);
    const std::string pass = decoded->substr(colon + 1);

    // Clients differ in how they encode names, so the bytes are tried as sent and then as
    // ISO-8859-1. The converted name is the one a failed attempt reports.
    if (user != gui.User) {
      user = iso88591ToUTF8(user);
      if (user != gui.User) {
        emitLoginAttempt(*deps.bus, false, user);
        return refuse();
      }
    }
    if (!bcryptMatches(gui.Password, pass) && !bcryptMatches(gui.Password, iso88591ToUTF8(pass))) {
      emitLoginAttempt(*deps.bus, false, user);
      return refuse();
    }

    std::string id = rand::String(kSessionIDLength);
    // The id is in the set before the cookie goes out, so the client's next request already finds
    // it.
    deps.sessions->Add(id);
    http::SetCookie(w, cookieName, id, {.httpOnly = true, .sameSiteStrict = true});
    emitLoginAttempt(*deps.bus, true, user);
    next(w, r);
  };
}

}  // namespace tw::tarnwick
