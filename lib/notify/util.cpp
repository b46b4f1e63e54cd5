/*
 * Turns the path a caller gives into the absolute, link-free form used for registration.
 * cleanpath() takes off the recursive suffix, absPath() puts the working directory in front where
 * needed, and canonical() replaces links one at a time, tidying the text with cleanPath() after
 * each. Only the last two ask the system; the rest is work on strings.
 */
#include "notify/util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tw::notify {

const base::Error errSkip = base::NewError("notify: skip");
const base::Error errDepth = base::NewError("exceeded allowed iteration count (circular symlink?)");

namespace {

// Steps allowed while resolving links; one per path element examined.
constexpr int kMaxCanonicalSteps = 128;

base::Result<std::string> absPath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too short, so it doubles until the directory fits.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail(base::SysError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return joinPath(buf.data(), p);
}

}  // namespace

base::Error pathError(std::string_view op, std::string_view path, const base::Error& cause) {
  std::string context(op);
  context.append(" ").append(path);
  return base::Wrap(cause, context);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels the element before it, but not a kept "..". With nothing to cancel it is
      // dropped at the root and kept in a relative path: "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Otherwise the slash added below would turn a relative b into an absolute path.
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

std::pair<std::string_view, std::string_view> split(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return {std::string_view(), p};
  return {p.substr(0, i), p.substr(i + 1)};
}

base::Result<std::string> canonical(std::string_view p) {
  auto abs = absPath(p);
  if (!abs) return abs;
  std::string path = std::move(*abs);
  size_t end = 0;  // the prefix path[0, end) has no links
  int steps = 0;
  while (end < path.size()) {
    // The next element ends at the following "/" or at the end.
    size_t next = path.find('/', end + 1);
    if (next == std::string::npos) next = path.size();
    // The count is not reset when a link restarts the scan, which is what ends a loop of links.
    if (++steps > kMaxCanonicalSteps) return base::Fail(pathError("canonical", path, errDepth));
    std::string prefix = path.substr(0, next);
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0)
      return base::Fail(base::SysError("lstat " + prefix, errno));
    if (!S_ISLNK(st.st_mode)) {
      end = next;
      continue;
    }
    // The spare byte tells a complete target from a cut one: readlink filling the whole buffer may
    // have truncated it.
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    while ((n = ::readlink(prefix.c_str(), target.data(), target.size())) ==
           static_cast<ssize_t>(target.size())) {
      target.resize(target.size() * 2);  // the link grew since lstat
    }
    if (n < 0) return base::Fail(base::SysError("readlink " + prefix, errno));
    std::string_view t(target.data(), static_cast<size_t>(n));
    std::string rest = path.substr(next);
    if (!t.empty() && t[0] == '/') {
      path = cleanPath(std::string(t) + rest);
    } else {
      // The target counts from the link's own directory. For "/l" split() gives "", and the slash
      // restores the root.
      path = cleanPath(std::string(split(prefix).first) + "/" + std::string(t) + rest);
    }
    // The target may hold links itself: with chain -> abs/sub, "/t/chain" becomes "/t/abs/sub",
    // and abs is resolved in the next pass.
    end = 0;  // start again from the beginning of the new path
  }
  return cleanPath(path);
}

base::Result<cleanedPath> cleanpath(std::string_view p) {
  cleanedPath out;
  // No slash is needed before the dots: "/t/dir..." means "/t/dir", and "..." alone the working
  // directory.
  if (p.size() >= 3 && p.substr(p.size() - 3) == "...") {
    out.recursive = true;
    p.remove_suffix(3);
  }
  auto abs = absPath(p);
  if (!abs) return base::Fail(abs.error());
  auto c = canonical(*abs);
  if (!c) return base::Fail(c.error());
  out.path = std::move(*c);
  return out;
}

}  // namespace tw::notify
