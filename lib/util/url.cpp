#include "util/url.h"

#include <algorithm>

namespace tw::util {

namespace {

base::Error urlError(std::string_view op, std::string_view raw, std::string_view what) {
  return base::NewError(std::string(op) + " \"" + std::string(raw) + "\": " + std::string(what));
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a host may hold unescaped.
bool hostChar(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || c >= 0x80) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

enum class Mode { kPath, kHost, kFragment };

// Decodes %XX escapes. In a host only escapes of non-ASCII bytes and "%25"
// are allowed, and every other character must be a host character.
base::Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::Fail(base::NewError("invalid URL escape \"" + std::string(bad) + "\""));
      }
      int v = unhex(s[i + 1]) * 16 + unhex(s[i + 2]);
      if (mode == Mode::kHost && v < 0x80 && s.substr(i, 3) != "%25") {
        return base::Fail(
            base::NewError("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\""));
      }
      out.push_back(static_cast<char>(v));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && !hostChar(static_cast<unsigned char>(c))) {
      return base::Fail(
          base::NewError("invalid character \"" + std::string(1, c) + "\" in host name"));
    }
    out.push_back(c);
  }
  return out;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), isDigit);
}

base::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Fail(base::NewError("missing ']' in host"));
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return base::Fail(
          base::NewError("invalid port \"" + std::string(colonPort) + "\" after host"));
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return base::Fail(
          base::NewError("invalid port \"" + std::string(colonPort) + "\" after host"));
    }
  }
  return unescape(host, Mode::kHost);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool unreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// %XX for every byte of s that `keep` refuses.
template <typename Keep>
std::string escape(std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (keep(c)) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string escapePath(std::string_view s) {
  return escape(s, [](char c) {
    return unreserved(c) || std::string_view("$&+,/:;=@").find(c) != std::string_view::npos;
  });
}

// Whether s is a path in escaped form that a URL may carry as it stands.
bool validEncodedPath(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return unreserved(c) || std::string_view("!$&'()*+,;=:@[]/%").find(c) != std::string_view::npos;
  });
}

std::string escapeFragment(std::string_view s) {
  return escape(s, [](char c) {
    return unreserved(c) || std::string_view("$&+,/:;=?@!()*").find(c) != std::string_view::npos;
  });
}

std::string escapeHost(std::string_view s) {
  return escape(s, [](char c) { return c >= 0 && hostChar(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) buf += Scheme + ":";
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || !User.empty()) {
      if (!Host.empty() || !Path.empty() || !User.empty()) buf += "//";
      if (!User.empty()) buf += User + "@";
      buf += escapeHost(Host);
    }
    std::string path = escapePath(Path);
    if (!RawPath.empty() && validEncodedPath(RawPath)) {
      if (auto p = unescape(RawPath, Mode::kPath); p && *p == Path) path = RawPath;
    }
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += "/";
    if (buf.empty()) {
      // With nothing before it, a leading "//" would read as an authority and
      // a colon in the first segment as a scheme: escaped, they read back as
      // the same path.
      if (path.starts_with("//")) path.replace(1, 1, "%2F");
      for (size_t i = 0; i < path.size() && path[i] != '/'; i++) {
        if (path[i] == ':') path.replace(i, 1, "%3A");
      }
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) buf += "?" + RawQuery;
  if (!Fragment.empty()) buf += "#" + escapeFragment(Fragment);
  return buf;
}

std::string URL::Username() const {
  auto name = unescape(std::string_view(User).substr(0, User.find(':')), Mode::kPath);
  return name ? *name : std::string();
}

std::optional<std::string> URL::Password() const {
  size_t colon = User.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto pw = unescape(std::string_view(User).substr(colon + 1), Mode::kPath);
  return pw ? *pw : std::string();
}

base::Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    auto frag = unescape(rest.substr(h + 1), Mode::kFragment);
    if (!frag) return base::Fail(base::Wrap(frag.error(), "parse \"" + std::string(raw) + "\""));
    u.Fragment = *frag;
    rest = rest.substr(0, h);
  }
  if (std::any_of(rest.begin(), rest.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return base::Fail(urlError("parse", raw, "net/url: invalid control character in URL"));
  }

  // An optional scheme: a letter, then letters, digits, "+", "-", ".", then ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail(urlError("parse", raw, "missing protocol scheme"));
      u.Scheme = std::string(rest.substr(0, i));
      std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                     [](char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Fail(urlError("parse", raw, "first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    std::string_view hostPart = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (!validUserinfo(user))
        return base::Fail(urlError("parse", raw, "net/url: invalid userinfo"));
      // Escapes are checked here so that Username and Password cannot fail.
      if (auto plain = unescape(user, Mode::kPath); !plain) {
        return base::Fail(base::Wrap(plain.error(), "parse \"" + std::string(raw) + "\""));
      }
      u.User = std::string(user);
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return base::Fail(base::Wrap(host.error(), "parse \"" + std::string(raw) + "\""));
    u.Host = *host;
  }

  auto path = unescape(rest, Mode::kPath);
  if (!path) return base::Fail(base::Wrap(path.error(), "parse \"" + std::string(raw) + "\""));
  u.Path = *path;
  if (escapePath(u.Path) != rest) u.RawPath = std::string(rest);
  return u;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view t) {
    std::string plus(t);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return unescape(plus, Mode::kPath);
  };
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = decode(pair.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out = escape(s, [](char c) { return unreserved(c) || c == ' '; });
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

}  // namespace tw::util
