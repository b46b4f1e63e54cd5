/*
 * Routes through two tables that Handle fills: exact_ holds every pattern, and subtrees_ holds
 * those ending in "/" a second time for prefix matching. ServeHTTP cleans the path, redirects if
 * that changed it or a closing "/" is missing, and only then asks match for a handler.
 */
#include "http/mux.h"

#include <algorithm>

#include "base/error.h"

namespace tw::http {

namespace {

// The lexical cleaning of a rooted path: elements split at "/", empty and
// "." ones dropped, ".." removing the element before it.
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> elems;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view e = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // At the root there is nothing to remove and ".." just vanishes: "/../../x" gives "/x".
      if (!elems.empty()) elems.pop_back();
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  for (auto e : elems) {
    out.push_back('/');
    out += e;
  }
  return out.empty() ? "/" : out;
}

std::string pathURL(std::string path, std::string rawQuery) {
  util::URL u;
  u.Path = std::move(path);
  u.RawQuery = std::move(rawQuery);
  return u.String();
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string np = cleanRooted(p);
  // cleanRooted loses the final "/", so it is put back: "/a/b/../" becomes "/a", then "/a/". The
  // root already has its own.
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

void ServeMux::Handle(std::string pattern, Handler h) {
  if (pattern.empty() || pattern[0] != '/') base::Bug("http: invalid pattern " + pattern);
  if (exact_.contains(pattern)) base::Bug("http: multiple registrations for " + pattern);
  if (pattern.back() == '/') {
    for (const auto& [p, _] : subtrees_) {
      if (p == pattern) base::Bug("http: multiple registrations for " + pattern);
    }
    subtrees_.emplace_back(pattern, h);
    // match takes the first prefix that fits, which is the longest only while this order holds.
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  // A subtree's root also matches itself exactly.
  exact_.emplace(std::move(pattern), std::move(h));
}

const Handler* ServeMux::match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& [p, h] : subtrees_) {
    if (path.starts_with(p)) return &h;
  }
  return nullptr;
}

bool ServeMux::shouldRedirectToSlash(std::string_view path) const {
  // A path registered without the "/" keeps its own handler, even when the subtree exists too.
  if (path.empty() || path.back() == '/' || exact_.contains(path)) return false;
  std::string withSlash(path);
  withSlash.push_back('/');
  return exact_.contains(withSlash);
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.Path() == "*") {
    w.Headers().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string path = CleanPath(r.Path());
  // Tested on the clean path and before the comparison below, so "/x/../rest" reaches "/rest/" in
  // one redirect, not two.
  if (shouldRedirectToSlash(path)) {
    Redirect(w, r, pathURL(path + "/", r.RawQuery()), 301);
    return;
  }
  if (path != r.Path()) {
    Redirect(w, r, pathURL(std::move(path), r.RawQuery()), 301);
    return;
  }
  if (const Handler* h = match(path)) {
    (*h)(w, r);
    return;
  }
  NotFound(w, r);
}

}  // namespace tw::http
