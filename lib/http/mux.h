// ServeMux: routes a request by its decoded path. A pattern that ends in
// "/" matches every path below it, any other only itself, and the longest
// matching pattern wins. A path not in clean form (doubled slashes, "." or
// ".." elements) is redirected (301) to its clean form, and a registered
// subtree's root without its closing "/" to the root with it, the query
// kept in both; only clean paths ever reach a handler. A path nothing
// matches gets 404 "404 page not found". Built once, then read by any
// number of threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response.h"

namespace tw::http {

class ServeMux {
 public:
  // A pattern begins with "/"; registering one twice is a bug.
  void Handle(std::string pattern, Handler h);
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  // The handler of the longest pattern matching a clean path; null when none.
  const Handler* match(std::string_view path) const;
  bool shouldRedirectToSlash(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> exact_;
  // Subtree patterns, longest first.
  std::vector<std::pair<std::string, Handler>> subtrees_;
};

// The clean form of a path: rooted at "/", no doubled slashes, "." and ".."
// elements resolved (".." never above the root), a final "/" kept.
std::string CleanPath(std::string_view p);

// "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

}  // namespace tw::http
